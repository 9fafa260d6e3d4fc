// Adding and removing one entry of the offline queue at 1,000, 10,000 and
// 100,000 queued entries, beside one atomic write of the same index: CPU
// milliseconds of this process, and wall milliseconds, which include the
// flushes to disk; and the index's format and parse time. A change should
// cost little more than its write at every size, and the parse should grow
// with the index's text, not its square.
//
//   build/bin/queue_bench [entries...]     (default: 1000 10000 100000)

#include "library/offline_queue.hpp"
#include "platform/atomic_file.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// The best of a few parses of `text`, in CPU time of this thread.
double best_parse_ms(const std::string& text) {
  auto thread_ms = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
  };
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    const double start = thread_ms();
    if (!oq::parse_index(text)) return -1;
    best = std::min(best, thread_ms() - start);
  }
  return best;
}

// One size: a fresh queue of `entries` entries in its own folder. Answers the
// index's parse time, or a negative value when a step failed.
double run_size(std::size_t entries) {
  std::string pattern = (std::filesystem::temp_directory_path() / "shotharbor-queue-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return -1;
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
  if (!oq::save_queue(items)) return -1;
  double format_ms = 0, parse_ms = 0;
  std::size_t bytes = 0;
  {
    double start = cpu_ms();
    const std::string text = oq::format_index(items);
    format_ms = cpu_ms() - start;
    bytes = text.size();
    parse_ms = best_parse_ms(text);
    if (parse_ms < 0) return -1;
  }

  // Long queues write tens of megabytes a change: fewer runs there.
  const int runs = entries > 20000 ? 5 : 20;
  // The floor: writing the index text once, flushed and renamed, with no
  // parsing, no formatting and no lock.
  std::vector<double> floor_cpu, floor_wall;
  {
    const std::string text = oq::format_index(items);
    const auto target = *oq::get_queue_dir() / "floor.json";
    for (int run = 0; run < runs; ++run) {
      const Spent floor = measure([&] { (void)shotharbor::platform::write_file_atomically(target, text); });
      floor_cpu.push_back(floor.cpu);
      floor_wall.push_back(floor.wall);
    }
    std::filesystem::remove(target);
  }
  std::vector<double> add_cpu, add_wall, remove_cpu, remove_wall;
  for (int run = 0; run < runs; ++run) {
    std::string id;
    bool ok = true;
    const Spent add = measure([&] {
      auto added = oq::queue_link("https://example.com/" + std::to_string(run), "Example", false);
      ok = added.has_value();
      if (ok) id = *added;
    });
    if (!ok) return -1;
    const Spent removal = measure([&] { ok = oq::remove_from_queue(id).has_value(); });
    if (!ok) return -1;
    add_cpu.push_back(add.cpu);
    add_wall.push_back(add.wall);
    remove_cpu.push_back(removal.cpu);
    remove_wall.push_back(removal.wall);
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double floor = median(floor_cpu);
  std::printf("%8zu %10zu %9.1f %9.1f %9.1f %9.1f %9.1f (%4.1fx) %9.1f %9.1f (%4.1fx) %9.1f\n", entries, bytes,
              format_ms, parse_ms, floor, median(floor_wall), median(add_cpu), median(add_cpu) / floor,
              median(add_wall), median(remove_cpu), median(remove_cpu) / floor, median(remove_wall));
  std::filesystem::remove_all(pattern);
  return parse_ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  std::printf("offline queue: one change beside its floor (one atomic write of the index), medians, ms\n");
  std::printf("(goal at 10,000: under 30 ms CPU and 60 ms wall a change; a change costs little more than the floor)\n");
  std::printf("%8s %10s %9s %9s %9s %9s %16s %9s %16s %9s\n", "entries", "bytes", "format", "parse", "floor", "floor",
              "add", "add", "remove", "remove");
  std::printf("%8s %10s %9s %9s %9s %9s %16s %9s %16s %9s\n", "", "", "CPU", "CPU", "CPU", "wall", "CPU (ratio)",
              "wall", "CPU (ratio)", "wall");
  std::vector<double> parse_ms;
  for (std::size_t entries : sizes) {
    parse_ms.push_back(run_size(entries));
    if (parse_ms.back() < 0) return 1;
  }
  // A reader that rescans what it has read at each entry would take a
  // hundred times as long for ten times the entries.
  std::printf("parse growth (goal: the time grows as the entries do, not as their square)\n");
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    std::printf("  %zu -> %zu entries (%.1fx): %.1fx the time\n", sizes[i - 1], sizes[i],
                static_cast<double>(sizes[i]) / static_cast<double>(sizes[i - 1]),
                parse_ms[i] / std::max(parse_ms[i - 1], 1e-3));
  }
  return 0;
}
