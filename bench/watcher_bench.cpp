// One pass of the folder watcher over a folder of 10,000 files: the CPU time
// of the baseline, of a steady poll (every file already seen), and of a poll
// that finds all of them new. Goal: a steady poll under 20 ms of CPU.
//
//   build/bin/watcher_bench [file count]     (default: 10000)

#include "library/watcher.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

double cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void fill(const fs::path& folder, int count, const char* prefix) {
  for (int i = 0; i < count; ++i) {
    std::ofstream(folder / (std::string(prefix) + std::to_string(i) + ".png")) << "x";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::string pattern = (fs::temp_directory_path() / "shotharbor-watcher-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path folder = pattern;
  fill(folder, count, "shot-");

  const std::vector<std::string> folders{folder.string()};
  double start = cpu_ms();
  shotharbor::watcher::FolderPoller poller(folders);
  const double baseline = cpu_ms() - start;

  constexpr int ROUNDS = 20;
  start = cpu_ms();
  for (int i = 0; i < ROUNDS; ++i) (void)poller.poll();
  const double steady = (cpu_ms() - start) / ROUNDS;

  // The same number of files arriving at once: each is looked at (stat) on
  // the pass that finds it and on the pass that sees it settled.
  fill(folder, count, "new-");
  start = cpu_ms();
  (void)poller.poll();
  const double arriving = cpu_ms() - start;
  start = cpu_ms();
  const auto ready = poller.poll();
  const double settling = cpu_ms() - start;

  std::printf(
      "watcher poll over %d files (CPU ms): baseline %.2f, steady poll %.2f (goal < 20), "
      "%d new files found %.2f, settled %.2f (%zu ready)\n",
      count, baseline, steady, count, arriving, settling, ready.size());
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
