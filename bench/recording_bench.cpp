// A screen recording as the stop command makes it, against a loopback sink.
// Prints: the program's own CPU while ffmpeg records (beside ffmpeg's, and
// the floor of the same idle wait), the stop split into the recorder's
// finish, remux, watermark and upload, what remains as our own overhead, what
// fragmented output costs against the +faststart form it replaced (ffmpeg's
// CPU, its finish, the remux), and the extra peak memory while a 1 GB
// recording is stopped and uploaded.
// Goals: own CPU < 1% of a core while recording; overhead beyond the
// external runs (ffmpeg, ffprobe) and the upload < 200 ms; extra
// peak memory < 32 MB whatever the size.
//
//   xvfb-run -a -s "-screen 0 1280x800x24" build/bin/recording_bench [seconds] [MiB]
//   (defaults: 60 s, 1024 MiB)

#include "core/state.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "platform/screen_recorder.hpp"
#include "recording/recording_finalize.hpp"
#include "recording/recording_start.hpp"
#include "recording/recording_stop.hpp"
#include "sink_server.hpp"
#include "support/fake_app.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shotharbor::test_support::FakeApp;
using Clock = std::chrono::steady_clock;

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, in seconds.
double process_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What fragmented output costs: the same screen recorded by ffmpeg with our
// fragmented MP4 and with the single-index (+faststart) form it replaced;
// ffmpeg's CPU while recording, its finish after SIGINT and the remux.
struct FormCost {
  double ffmpeg_cpu = 0;
  long long finish_ms = 0, remux_ms = 0;
  bool ok = false;
};
FormCost record_in_form(const fs::path& folder, bool fragmented, int seconds) {
  const std::string display = std::getenv("DISPLAY");
  const std::string out = (folder / (fragmented ? "shotharbor-recording-frag.mp4" : "shotharbor-recording-fast.mp4")).string();
  auto args = shotharbor::platform::linux_form::x11grab_args(display, std::nullopt, std::nullopt, out);
  if (!fragmented) {
    const auto fragments = shotharbor::platform::linux_form::fragmented_mp4_args();
    const auto at = std::search(args.begin(), args.end(), fragments.begin(), fragments.end());
    args.erase(at, at + static_cast<long>(fragments.size()));
    args.insert(args.end() - 1, {"-movflags", "+faststart"});
  }
  FormCost cost;
  auto recorder = shotharbor::platform::ChildProcess::start({"ffmpeg", args});
  if (!recorder) return cost;
  std::this_thread::sleep_for(1s);
  const double before = process_cpu_seconds(recorder->pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  cost.ffmpeg_cpu = (process_cpu_seconds(recorder->pid()) - before) / seconds;
  const auto stop = Clock::now();
  recorder->signal(SIGINT);
  recorder->wait();
  const auto finished = Clock::now();
  auto remuxed = shotharbor::recording::remux_recording_for_web_playback("ffmpeg", out);
  cost.finish_ms = std::chrono::duration_cast<std::chrono::milliseconds>(finished - stop).count();
  cost.remux_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - finished).count();
  cost.ok = remuxed.has_value();
  std::error_code ignored;
  if (remuxed) fs::remove(*remuxed, ignored);
  fs::remove(out, ignored);
  return cost;
}

void connect(FakeApp& app, const std::string& base, const std::string& tier) {
  auto account = app.shared().app.lock();
  account->connected = true;
  account->api_key = "bench-key";
  account->api_base = base;
  account->tier = tier;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const long mib = argc > 2 ? std::atol(argv[2]) : 1024;
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "recording_bench needs an X display (run it under xvfb-run)\n");
    return 1;
  }
  const fs::path root = fs::temp_directory_path() / ("shotharbor-recording-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "tmp");
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  bench::SinkServer sink;
  FakeApp app;
  connect(app, sink.base_url(), "none");

  // --- recording: our CPU beside ffmpeg's, and the floor of an idle wait
  const double idle_before = own_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(std::min(seconds, 10)));
  const double idle_cpu = (own_cpu_seconds() - idle_before) / std::min(seconds, 10);

  if (auto started = shotharbor::recording::start_recording(app, "screen", false, std::nullopt); !started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().to_string().c_str());
    return 1;
  }
  const int ffmpeg = app.shared().recording.lock()->recorder->pid();
  const double own_before = own_cpu_seconds();
  const double ffmpeg_before = process_cpu_seconds(ffmpeg);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double own_cpu = (own_cpu_seconds() - own_before) / seconds;
  const double ffmpeg_cpu = (process_cpu_seconds(ffmpeg) - ffmpeg_before) / seconds;
  std::printf("recording %d s of 1280x800: own CPU %.3f%% of a core (idle floor %.3f%%), ffmpeg %.1f%%\n", seconds,
              own_cpu * 100, idle_cpu * 100, ffmpeg_cpu * 100);

  // --- the stop, split
  shotharbor::recording::StopTimings t;
  auto stopped = shotharbor::recording::stop_recording(app, {}, &t);
  if (!stopped) {
    std::fprintf(stderr, "stop failed: %s\n", shotharbor::recording::to_command_error(stopped.error()).c_str());
    return 1;
  }
  const auto overhead = t.total - t.finish - t.remux - t.watermark - t.probe - t.upload;
  std::printf("stop: total %lld ms = finish %lld + remux %lld + watermark %lld + ffprobe %lld + upload %lld + own %lld ms\n",
              static_cast<long long>(t.total.count()), static_cast<long long>(t.finish.count()),
              static_cast<long long>(t.remux.count()), static_cast<long long>(t.watermark.count()),
              static_cast<long long>(t.probe.count()), static_cast<long long>(t.upload.count()),
              static_cast<long long>(overhead.count()));

  // --- fragmented output against the form it replaced, same screen, same length
  const int compare_seconds = std::min(seconds, 20);
  const auto frag = record_in_form(root / "tmp", true, compare_seconds);
  const auto fast = record_in_form(root / "tmp", false, compare_seconds);
  std::printf("output form, %d s: fragmented ffmpeg %.1f%% finish %lld ms remux %lld ms%s; "
              "faststart ffmpeg %.1f%% finish %lld ms remux %lld ms%s\n",
              compare_seconds, frag.ffmpeg_cpu * 100, frag.finish_ms, frag.remux_ms, frag.ok ? "" : " (FAILED)",
              fast.ffmpeg_cpu * 100, fast.finish_ms, fast.remux_ms, fast.ok ? "" : " (FAILED)");

  // --- peak memory while a large recording is stopped (audio: no re-encode,
  // the file streamed to the sink). A mov container of raw samples named .m4a.
  const std::string big = (root / "tmp" / ("shotharbor-" + std::to_string(::getuid())) / "shotharbor-audio-big.m4a").string();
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
  {
    auto state = app.shared().recording.lock();
    state->recorder.emplace(std::move(*sleeper));
    state->output_path = big;
  }
  const long rss_before = bench::status_kb("VmRSS:");
  bench::reset_peak();
  stopped = shotharbor::recording::stop_recording(app, {}, &t);
  const long peak = bench::status_kb("VmHWM:");
  const double extra_mb = static_cast<double>(peak - rss_before) / 1024.0;
  std::printf("stop of a %ld MiB recording: upload %lld ms, extra peak memory %.1f MB (%s)\n", mib,
              static_cast<long long>(t.upload.count()), extra_mb, stopped ? "uploaded" : "FAILED");
  const bool met = own_cpu < 0.01 && overhead < 200ms && extra_mb < 32 && stopped;
  std::printf("goals (own CPU < 1%%, own stop overhead < 200 ms, extra peak < 32 MB): %s\n", met ? "met" : "NOT met");
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
