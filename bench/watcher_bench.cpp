// One pass of the folder watcher over folders of 1,000, 10,000 and 100,000
// files, beside its floor, a bare read of the same folder (opendir/readdir,
// nothing kept): the CPU time of the baseline, of a steady poll (every file
// already seen), and of a poll that finds all of them new. Goal: a steady
// poll within 1.5 times the bare read, at every size.
//
//   build/bin/watcher_bench [file count...]     (default: 1000 10000 100000)

#include "library/watcher.hpp"

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// The floor: listing the folder's names and nothing else.
std::size_t bare_read(const fs::path& folder) {
  std::size_t names = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (::readdir(dir) != nullptr) ++names;
  ::closedir(dir);
  return names;
}

// The median CPU time of `rounds` runs of `step`.
template <class Step>
double median_ms(int rounds, const Step& step) {
  std::vector<double> spent;
  for (int i = 0; i < rounds; ++i) {
    const double start = cpu_ms();
    step();
    spent.push_back(cpu_ms() - start);
  }
  std::sort(spent.begin(), spent.end());
  return spent[spent.size() / 2];
}

int run_size(int count) {
  std::string pattern = (fs::temp_directory_path() / "shotharbor-watcher-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path folder = pattern;
  fill(folder, count, "shot-");

  const std::vector<std::string> folders{folder.string()};
  double start = cpu_ms();
  shotharbor::watcher::FolderPoller poller(folders);
  const double baseline = cpu_ms() - start;

  constexpr int ROUNDS = 21;
  std::size_t listed = 0;
  const double floor = median_ms(ROUNDS, [&] { listed = bare_read(folder); });
  const double steady = median_ms(ROUNDS, [&] { (void)poller.poll(); });

  // The same number of files arriving at once: each is looked at (stat) on
  // the pass that finds it and on the pass that sees it settled.
  fill(folder, count, "new-");
  start = cpu_ms();
  (void)poller.poll();
  const double arriving = cpu_ms() - start;
  start = cpu_ms();
  const auto ready = poller.poll();
  const double settling = cpu_ms() - start;

  std::printf("%8d %9.2f %9.2f %9.2f %6.2fx %9.2f %9.2f %8zu\n", count, floor, baseline, steady,
              steady / std::max(floor, 1e-3), arriving, settling, ready.size());
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return listed >= static_cast<std::size_t>(count) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  std::printf("folder watcher, CPU ms (medians of 21 for the floor and the steady poll; goal: steady within 1.5x)\n");
  std::printf("%8s %9s %9s %9s %7s %9s %9s %8s\n", "files", "bare read", "baseline", "steady", "ratio", "new found",
              "settled", "ready");
  for (int count : sizes) {
    if (run_size(count) != 0) return 1;
  }
  return 0;
}
