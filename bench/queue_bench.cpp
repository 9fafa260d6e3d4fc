// Adding and removing one entry of the offline queue while 10,000 entries are
// queued, in CPU milliseconds of this process (the flushes to disk are not
// CPU and are left out). Goal: under 30 ms each.
//
//   build/bin/queue_bench [entries]     (default: 10000)

#include "library/offline_queue.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
  std::vector<double> add_ms, remove_ms;
  for (int run = 0; run < RUNS; ++run) {
    double start = cpu_ms();
    auto id = oq::queue_link("https://example.com/" + std::to_string(run), "Example", false);
    add_ms.push_back(cpu_ms() - start);
    if (!id) return 1;
    start = cpu_ms();
    if (!oq::remove_from_queue(*id)) return 1;
    remove_ms.push_back(cpu_ms() - start);
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::printf("queue of %zu entries: add one %.1f ms CPU, remove one %.1f ms CPU (median of %d; goal < 30 ms)\n",
              entries, median(add_ms), median(remove_ms), RUNS);
  std::filesystem::remove_all(pattern);
  return 0;
}
