#include "lib.hpp"

#include "app_manifest.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "logging.hpp"
#include "shell/application.hpp"
#include "state.hpp"
#include "task_runtime.hpp"
#include "web_assets.hpp"

#include <algorithm>
#include <cstdio>

namespace shotharbor::lib {

namespace {

// A failure while creating the manifest ends the program with this code,
// before any window exists.
constexpr int MANIFEST_FAILURE_EXIT_CODE = 101;

bool has_switch(const std::vector<std::string>& args, std::string_view name) {
  return std::ranges::find(args, name) != args.end();
}

}  // namespace

int run(const std::vector<std::string>& args) {
  logging::init();

  auto manifest = manifest::build_on_manifest_thread([] {
    auto hashes = web_assets::script_hash_sources();
    return manifest::build(hashes);
  });
  if (!manifest) {
    std::fprintf(stderr, "[ShotHarbor] The application manifest could not be created: %s\n",
                 manifest.error().c_str());
    return MANIFEST_FAILURE_EXIT_CODE;
  }

  SharedState shared;
  TaskRuntime tasks;
  shell::Options options{.automation = has_switch(args, "--automation")};
  auto app = shell::Application::create(*manifest, options, tasks, shared);
  if (!app) {
    std::fprintf(stderr, "[ShotHarbor] %s\n", app.error().c_str());
    return 1;
  }

  commands::Dispatcher dispatcher(**app);
  commands::register_all(dispatcher);
  (*app)->set_command_handler([&dispatcher](std::string_view name, nlohmann::json call_args, commands::Reply reply) {
    return dispatcher.dispatch(name, std::move(call_args), std::move(reply));
  });

  (*app)->run();
  tasks.shutdown();
  return 0;
}

}  // namespace shotharbor::lib
