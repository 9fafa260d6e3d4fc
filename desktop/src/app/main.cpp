// The program's entry. `--message` is answered here: the browser's native
// host starts us for each of the extension's requests, and loading GTK and
// WebKit (some 190 libraries), or even the HTTP client and the key store,
// would cost more than handing the request to the running instance.
// Everything else is the window program, a library beside this binary that
// is loaded only then; the answers given with no instance running are
// another, loaded only when no instance took the request.

#include "app/startup.hpp"
#include "integration/message_cli.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char* WINDOW_LIBRARY = "libshotharbor-window.so";
constexpr const char* MESSAGE_LIBRARY = "libshotharbor-message.so";

// The named entry of a library beside this program, or none (said on
// standard error: the only thing this program prints then).
void* load_entry(const char* library_name, const char* entry) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "[ShotHarbor] Cannot find the program's folder: %s\n", error.message().c_str());
    return nullptr;
  }
  const std::string library = (self.parent_path() / library_name).string();
  // Never closed: a library's threads and statics live until exit.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "[ShotHarbor] Cannot load %s: %s\n", library_name, dlerror());
    return nullptr;
  }
  void* found = dlsym(handle, entry);
  if (found == nullptr) std::fprintf(stderr, "[ShotHarbor] %s has no entry: %s\n", library.c_str(), dlerror());
  return found;
}

int run_window_program(int argc, char** argv) {
  auto* run = reinterpret_cast<decltype(&shotharbor_run_window)>(load_entry(WINDOW_LIBRARY, "shotharbor_run_window"));
  return run != nullptr ? run(argc, argv) : 1;
}

int answer_here(const shotharbor::native_messages::Payload& payload) {
  auto* answer =
      reinterpret_cast<decltype(&shotharbor_answer_here)>(load_entry(MESSAGE_LIBRARY, "shotharbor_answer_here"));
  return answer != nullptr ? answer(shotharbor::native_messages::to_json(payload).dump().c_str()) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv, argv + argc);
    // The browser's native host: never a second UI, nothing but the answer on
    // standard output.
    if (std::ranges::find(args, "--message") != args.end()) return shotharbor::message_cli::run(args, answer_here);
    return run_window_program(argc, argv);
  } catch (const std::exception& failure) {
    // An abort would leave a core dump, which may hold the API key.
    std::fprintf(stderr, "[ShotHarbor] %s\n", failure.what());
    return 1;
  }
}
