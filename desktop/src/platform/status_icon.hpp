#pragma once
// The program's icon in the status bar (the system tray) with its menu.
// Linux: an AppIndicator (StatusNotifierItem), its menu exported on D-Bus.
// Main thread only; the icon lives until the process ends.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shotharbor::platform {

struct StatusMenuEntry {
  std::string id;  // empty: a separator line
  std::string label;
};

struct StatusIconSpec {
  std::string id;                      // names the icon to the status bar
  std::filesystem::path icon_folder;   // holds the icon files...
  std::string icon_name;               // ...by this name
  std::string title;                   // the tooltip
  std::vector<StatusMenuEntry> entries;
  // The entry a middle click on the icon activates (AppIndicator has no left
  // click of its own); empty for none.
  std::string secondary_target;
};

// Called with an entry's id and the time of the click (0 when unknown).
using StatusMenuHandler = std::function<void(const std::string& id, std::uint32_t event_time)>;

// The icon artwork (a PNG) resized to `size` × `size` pixels (no aspect
// ratio kept), as PNG bytes; an error when the artwork cannot be decoded.
std::expected<std::string, std::string> resized_png(std::string_view png, int size);

std::expected<void, std::string> show_status_icon(const StatusIconSpec& spec, StatusMenuHandler on_activate);

}  // namespace shotharbor::platform
