// Uploads a large file through api::upload_file to a sink server on
// 127.0.0.1 and prints the extra peak memory of the process and the
// throughput in file bytes. Goals: extra peak memory under 16 MB whatever the
// file size; at least 200 MB/s.
//
//   build/bin/api_upload_bench [file size in MiB ...]     (default: 50 200)
//
// Throughput is in MB/s of 10^6 bytes.

#include "cloud/api.hpp"
#include "sink_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::SinkServer;
using bench::reset_peak;
using bench::status_kb;


// Random bytes are made one 1 MiB chunk at a time, so memory stays flat whatever the size. The
// generator's seed is fixed, so a given size yields the same bytes on every run.
void write_random_file(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  std::mt19937_64 random(42);
  for (std::uint64_t written = 0; written < size;) {
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      const std::uint64_t value = random();
      std::memcpy(chunk.data() + i, &value, 8);
    }
    // The last chunk is cut to what remains: 1.5 MiB is written as 1,048,576 and then 524,288
    // bytes.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - written));
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace shotharbor;
  std::vector<std::uint64_t> sizes_mb;
  for (int i = 1; i < argc; ++i) sizes_mb.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes_mb.empty()) sizes_mb = {50, 200};

  std::string pattern = (std::filesystem::temp_directory_path() / "shotharbor-bench-XXXXXX").string();
  // mkdtemp replaces the X's inside the string itself, so the folder's path can only be taken from
  // it afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  SinkServer sink;
  const std::string key = "sk_bench";

  // The first request sets up the HTTP library; that is not the upload's cost.
  const std::string warm_up = "warm-up";
  if (!api::upload_file(sink.base_url(), key, "w.bin", "application/octet-stream", std::string_view(warm_up), false)) {
    std::fprintf(stderr, "warm-up upload failed\n");
    return 1;
  }

  std::printf("%-8s %-6s %14s %14s %16s %12s\n", "file", "run", "RSS before", "peak during", "extra peak", "MB/s");
  bool goals_met = true;
  for (std::uint64_t mb : sizes_mb) {
    const std::uint64_t size = mb * 1024 * 1024;
    const auto file = folder / ("upload-" + std::to_string(mb) + ".bin");
    write_random_file(file, size);
    for (int run = 1; run <= 3; ++run) {
      // VmHWM is a high-water mark that only rises until it is reset. Without a reset before each
      // run, the peak of an earlier one would be counted again here.
      reset_peak();
      const long before = status_kb("VmRSS:");
      const auto start = std::chrono::steady_clock::now();
      // The content is handed over as a path, so the bench itself never holds the file's bytes and
      // adds nothing to the peak.
      auto id = api::upload_file(sink.base_url(), key, file.filename().string(), "application/octet-stream",
                                 api::FileContent{file}, false);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      const long peak = status_kb("VmHWM:");
      if (!id) {
        std::fprintf(stderr, "upload failed: %s\n", id.error().to_string().c_str());
        return 1;
      }
      const double extra_mb = static_cast<double>(peak - before) / 1024.0;
      // Sizes are given in MiB but speed in 10^6 bytes: 50 MiB is 52,428,800 bytes, which in 0.2 s
      // makes 262 MB/s.
      const double mb_per_s = static_cast<double>(size) / 1e6 / elapsed.count();
      // One run over either limit settles the verdict for the whole bench; later good runs cannot
      // restore it.
      goals_met = goals_met && extra_mb < 16.0 && mb_per_s >= 200.0;
      std::printf("%-8s %-6d %11ld kB %11ld kB %13.2f MB %12.0f\n", (std::to_string(mb) + " MiB").c_str(), run, before,
                  peak, extra_mb, mb_per_s);
    }
    // This is the body of the last run. Base64 turns 3 bytes into 4 characters, so 50 MiB becomes
    // about 69.9 million before the JSON around it.
    std::printf("         body sent for %llu MiB: %llu bytes (base64 and JSON)\n", static_cast<unsigned long long>(mb),
                static_cast<unsigned long long>(sink.last_body_bytes()));
    std::filesystem::remove(file);
  }
  std::filesystem::remove_all(folder);
  std::printf("goals (extra peak < 16 MB, >= 200 MB/s of file bytes): %s\n", goals_met ? "met" : "NOT met");
  // Missed goals still exit with 0; only a failed setup or upload exits with 1.
  return 0;
}
