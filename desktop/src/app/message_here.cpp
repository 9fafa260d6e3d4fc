// The answers `--message` gives with no instance running, in a library of
// their own: they need the key store and the HTTP client, and the program
// loads them only when no instance took the request.

#include "integration/message_cli.hpp"

#include "core/config.hpp"
#include "core/state.hpp"
#include "core/task_runtime.hpp"
#include "app/wiring.hpp"
#include "integration/native_messages.hpp"

namespace shotharbor::message_cli {

namespace {

// The application without its window. Nothing is shown; events have no page
// to go to.
class HeadlessApp final : public AppHandle {
 public:
  HeadlessApp() { wiring::wire_account(shared_); }
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  void run_on_main(std::function<void()> work) override { work(); }
  TaskRuntime& tasks() override { return tasks_; }
  SharedState& shared() override { return shared_; }
  MainWindow* main_window() override { return nullptr; }

 private:
  SharedState shared_;
  TaskRuntime tasks_{1};
};

}  // namespace

int answer_here(const native_messages::Payload& payload) {
  HeadlessApp app;
  (void)config::load_config(app);
  return finish(native_messages::answer_without_window(app, payload));
}

}  // namespace shotharbor::message_cli

extern "C" int shotharbor_answer_here(const char* payload_json) {
  using namespace shotharbor;
  // Our own text, written by the program's `to_json` a moment ago.
  const auto value = nlohmann::json::parse(payload_json, nullptr, false);
  auto payload = native_messages::read_payload(value);
  if (!payload) return message_cli::finish(native_messages::error_answer(payload.error()));
  return message_cli::answer_here(*payload);
}
