// The extra peak memory of stopping a large recording: the stop's code (the
// file read check and the streamed upload) over a file of the size given,
// uploaded to a loopback sink. The recorder is a stand-in (`sleep`) and the
// file an audio recording (no post-processing), so what is measured is the
// stop's own memory; the stop of a real recording in the running program is
// timed by bench/recording-bench.mjs.
// Goal: extra peak memory < 32 MB whatever the size.
//
//   build/bin/recording_memory_bench [MiB]   (default: 1024 MiB)

#include "core/state.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "recording/blocking.hpp"
#include "recording/recording_controller.hpp"
#include "recording/recording_stop.hpp"
#include "sink_server.hpp"
#include "support/fake_app.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using shotharbor::test_support::FakeApp;
using Clock = std::chrono::steady_clock;

void connect(FakeApp& app, const std::string& base) {
  auto account = app.shared().app.lock();
  account->connected = true;
  account->api_key = "bench-key";
  account->api_base = base;
  account->tier = "none";
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const fs::path root = fs::temp_directory_path() / ("shotharbor-recording-memory-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "tmp");
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  bench::SinkServer sink;
  FakeApp app;
  connect(app, sink.base_url());

  // A mov container of raw samples named .m4a: an audio recording, uploaded as it is.
  const fs::path folder = root / "tmp" / ("shotharbor-" + std::to_string(::getuid()));
  fs::create_directories(folder);
  const std::string big = (folder / "shotharbor-audio-big.m4a").string();
  const long samples_seconds = mib * 1024 * 1024 / (192000 * 8 * 3) + 1;
  auto made = shotharbor::platform::run_process(
      {"ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=r=192000", "-ac", "8", "-t",
                  std::to_string(samples_seconds), "-c:a", "pcm_s24le", "-f", "mov", big}},
      {.timeout = std::chrono::minutes(10)});
  if (!made || !made->success()) {
    std::fprintf(stderr, "could not make the large file\n");
    return 1;
  }
  auto sleeper = shotharbor::platform::ChildProcess::start({"sleep", {"600"}});
  if (!sleeper) {
    std::fprintf(stderr, "could not start the recorder's stand-in\n");
    return 1;
  }
  auto& owner = shotharbor::recording::RecordingController::of(app);
  (void)shotharbor::recording::wait_for_answer<std::expected<void, shotharbor::recording::RecordingError>>(
      [&](shotharbor::recording::Done done) { owner.commit(std::move(*sleeper), big, std::nullopt, std::move(done)); });
  const long rss_before = bench::status_kb("VmRSS:");
  bench::reset_peak();
  const auto started = Clock::now();
  const auto stopped = shotharbor::recording::stop_recording(app);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  const double extra_mb = static_cast<double>(bench::status_kb("VmHWM:") - rss_before) / 1024.0;
  std::printf("stop of a %ld MiB recording: %lld ms, extra peak memory %.1f MB (%s)   (goal: under 32 MB)\n", mib,
              static_cast<long long>(ms), extra_mb, stopped ? "uploaded" : "FAILED");
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return stopped ? 0 : 1;
}
