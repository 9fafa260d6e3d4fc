// Adding and removing one entry of the offline queue while 10,000 entries are
// queued: CPU milliseconds of this process, and wall milliseconds, which
// include the flushes to disk. Goal: under 30 ms CPU and 60 ms wall each.
//
//   build/bin/queue_bench [entries]     (default: 10000)

#include "library/offline_queue.hpp"
#include "platform/atomic_file.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace oq = shotharbor::offline_queue;

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Spent {
  double cpu;
  double wall;
};

// Runs `step` and answers what it took.
template <class Step>
Spent measure(const Step& step) {
  const double cpu = cpu_ms(), wall = wall_ms();
  step();
  return {cpu_ms() - cpu, wall_ms() - wall};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  std::string pattern = (std::filesystem::temp_directory_path() / "shotharbor-queue-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  ::setenv("XDG_DATA_HOME", pattern.c_str(), 1);

  std::vector<oq::QueuedItem> items;
  items.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    oq::QueuedItem item{oq::new_id(),
                        oq::QueuedFile{"document " + std::to_string(i) + ".pdf", "application/pdf",
                                       (*oq::get_queue_dir() / ("entry-" + std::to_string(i))).string()},
                        oq::now_rfc3339(), 0, false};
    items.push_back(std::move(item));
  }
  if (!oq::save_queue(items)) return 1;
  {
    double start = cpu_ms();
    const std::string text = oq::format_index(items);
    const double format_ms = cpu_ms() - start;
    start = cpu_ms();
    if (!oq::parse_index(text)) return 1;
    std::printf("index of %zu entries (%zu bytes): format %.1f ms CPU, parse %.1f ms CPU\n", entries, text.size(),
                format_ms, cpu_ms() - start);
  }

  constexpr int RUNS = 20;
  // The floor: writing the index text once, flushed and renamed, with no
  // parsing, no formatting and no lock.
  std::vector<double> floor_cpu, floor_wall;
  {
    const std::string text = oq::format_index(items);
    const auto target = *oq::get_queue_dir() / "floor.json";
    for (int run = 0; run < RUNS; ++run) {
      const Spent floor = measure([&] { (void)shotharbor::platform::write_file_atomically(target, text); });
      floor_cpu.push_back(floor.cpu);
      floor_wall.push_back(floor.wall);
    }
    std::filesystem::remove(target);
  }
  std::vector<double> add_cpu, add_wall, remove_cpu, remove_wall;
  for (int run = 0; run < RUNS; ++run) {
    std::string id;
    bool ok = true;
    const Spent add = measure([&] {
      auto added = oq::queue_link("https://example.com/" + std::to_string(run), "Example", false);
      ok = added.has_value();
      if (ok) id = *added;
    });
    if (!ok) return 1;
    const Spent removal = measure([&] { ok = oq::remove_from_queue(id).has_value(); });
    if (!ok) return 1;
    add_cpu.push_back(add.cpu);
    add_wall.push_back(add.wall);
    remove_cpu.push_back(removal.cpu);
    remove_wall.push_back(removal.wall);
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::printf("queue of %zu entries, median of %d (goal < 30 ms CPU, < 60 ms wall):\n", entries, RUNS);
  std::printf("  floor (one atomic write of the index): %5.1f ms CPU  %5.1f ms wall\n", median(floor_cpu),
              median(floor_wall));
  std::printf("  add one:    %5.1f ms CPU  %5.1f ms wall\n", median(add_cpu), median(add_wall));
  std::printf("  remove one: %5.1f ms CPU  %5.1f ms wall\n", median(remove_cpu), median(remove_wall));
  std::filesystem::remove_all(pattern);
  return 0;
}
