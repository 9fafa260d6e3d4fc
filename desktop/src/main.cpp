// The program's entry. `--message` is answered here: the browser's native
// host starts us for each of the extension's requests, and loading GTK and
// WebKit (some 190 libraries) would cost more than the answer itself.
// Everything else is the window program, a library beside this binary that
// is loaded only then.

#include "core/startup.hpp"
#include "integration/message_cli.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char* WINDOW_LIBRARY = "libshotharbor-window.so";

int run_window_program(int argc, char** argv) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "[ShotHarbor] Cannot find the program's folder: %s\n", error.message().c_str());
    return 1;
  }
  const std::string library = (self.parent_path() / WINDOW_LIBRARY).string();
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "[ShotHarbor] Cannot load the window program: %s\n", dlerror());
    return 1;
  }
  auto* run = reinterpret_cast<decltype(&shotharbor_run_window)>(dlsym(handle, "shotharbor_run_window"));
  if (run == nullptr) {
    std::fprintf(stderr, "[ShotHarbor] %s has no entry: %s\n", library.c_str(), dlerror());
    return 1;
  }
  // Never closed: the window program's threads and statics live until exit.
  return run(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The browser's native host: never a second UI, nothing but the answer on
  // standard output.
  if (std::ranges::find(args, "--message") != args.end()) return shotharbor::message_cli::run(args);
  return run_window_program(argc, argv);
}
