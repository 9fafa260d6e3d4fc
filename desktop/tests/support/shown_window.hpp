#pragma once
// A window that is only shown or hidden, for what asks whether someone can
// see it (FakeApp::set_main_window).

#include "core/main_window.hpp"

#include <atomic>
#include <optional>

namespace shotharbor::test_support {

class ShownWindow final : public MainWindow {
 public:
  std::atomic<bool> shown = true;
  std::optional<MonitorGeometry> primary_monitor() override { return std::nullopt; }
  std::optional<PhysicalSize> outer_size() override { return std::nullopt; }
  void set_position(double, double) override {}
  void unminimize() override {}
  void show() override { shown = true; }
  void set_focus() override {}
  void hide() override { shown = false; }
  bool is_visible() override { return shown; }
};

}  // namespace shotharbor::test_support
