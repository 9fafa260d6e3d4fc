// Stop while the service hangs: saves (8, or the number given) and the
// library's figures wait at a loopback service that answers nothing, holding
// every thread that may wait for it; then the recording is stopped. Printed,
// per round and as the median: the stop's start to the recorder's exit, and
// the service answering again to the stop's answer. The recorder is a
// stand-in (a script named ffmpeg that ends on SIGINT).
// Goal: the recorder ends within 3 s of the stop whatever the service does.
//
//   build/bin/stop_under_load_bench [saves] [rounds]   (default: 8 saves, 5 rounds)

#include "commands/registry.hpp"
#include "core/dispatch/dispatcher.hpp"
#include "support/fake_app.hpp"
#include "support/http_test_server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shotharbor::commands::Json;
using shotharbor::commands::Outcome;
using shotharbor::test_support::FakeApp;
using shotharbor::test_support::HttpTestServer;
using shotharbor::test_support::ScriptedAnswer;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting leaves the caller's values in round order. An even count gives the
// upper middle: index 2 of 4 values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// A time stays -1 when it was not observed, because the start failed or a wait ran out.
struct Round {
  double recorder_end_ms = -1;
  double answer_ms = -1;
};

// Hangs the saves and the figures at the service, then times the stop in two parts: up to the
// recorder's marker file, and from the release of the held answers to the stop's own answer. Both
// times stay -1 if the recording does not start within 60 s.
Round one_round(const fs::path& root, int saves) {
  HttpTestServer service;
  auto held = [](std::string body) {
    auto answer = ScriptedAnswer::json(200, std::move(body));
    answer.held = true;
    return answer;
  };
  // The saves and the figures wait for release_held; the recording's upload route is not held, so
  // only the other requests hang.
  service.route("POST", "/api/v1/items", held(R"({"id":"saved"})"));
  service.route("GET", "/api/v1/stats", held("{}"));
  service.route("POST", "/api/v1/capture-file", ScriptedAnswer::json(200, R"({"id":"recording"})"));
  FakeApp app;
  {
    auto account = app.shared().app.lock();
    account->connected = true;
    account->api_key = "bench-key";
    account->api_base = service.base_url();
    account->tier = "vault";
  }
  shotharbor::commands::Dispatcher dispatcher{app};
  shotharbor::commands::register_library_commands(dispatcher);
  shotharbor::commands::register_recording_commands(dispatcher);
  const fs::path ended = root / "ended";
  // A marker left by the round before would end the wait for the recorder at once.
  fs::remove(ended);
  auto call = [&](std::string_view name, Json args, std::optional<Outcome>& out) {
    dispatcher.dispatch(name, std::move(args), [&out](Outcome o) { out = std::move(o); });
  };

  std::optional<Outcome> started;
  call("start_recording", {{"recordingType", "screen"}, {"includeAudio", false}}, started);
  if (!app.pump_until([&] { return started.has_value(); }, 60s) || !*started) return {};
  // Sized before the first dispatch because each callback keeps a reference to its element, and
  // growing the vector later could move them.
  std::vector<std::optional<Outcome>> saved(static_cast<std::size_t>(saves));
  for (auto& save : saved) call("save_text", {{"content", "note"}, {"title", "bench"}}, save);
  std::optional<Outcome> figures;
  call("get_library_stats", Json::object(), figures);
  service.wait_for_requests(1, 30s);

  Round round;
  std::optional<Outcome> stopped;
  // The app is not pumped during the wait below, so the recorder has to be stopped without the
  // main loop's help. The marker is looked for about every 1 ms, which limits the precision.
  const auto stop_at = Clock::now();
  call("stop_recording", Json::object(), stopped);
  while (!fs::exists(ended) && Clock::now() - stop_at < 120s) std::this_thread::sleep_for(1ms);
  if (fs::exists(ended)) round.recorder_end_ms = ms(Clock::now() - stop_at);
  const auto released_at = Clock::now();
  service.release_held();
  if (app.pump_until([&] { return stopped.has_value(); }, 120s)) round.answer_ms = ms(Clock::now() - released_at);
  // The callbacks write into saved and figures by reference, so the round waits for them before
  // those locals go away. This wait is not timed.
  app.pump_until(
      [&] {
        return figures.has_value() &&
               std::all_of(saved.begin(), saved.end(), [](const auto& s) { return s.has_value(); });
      },
      120s);
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const int saves = argc > 1 ? std::atoi(argv[1]) : 8;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path root = fs::temp_directory_path() / ("shotharbor-stop-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  fs::create_directories(root / "tmp");
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("DISPLAY", ":99", 1);
  const std::string path = (root / "bin").string() + ":/usr/bin:/bin";
  ::setenv("PATH", path.c_str(), 1);
  // The ffmpeg script records only when x11grab is among its arguments, and takes the last
  // argument as its output file. A shell runs a trap once its foreground command has ended, so the
  // current sleep can delay the marker by up to about 50 ms.
  auto script = [&](const char* name, const std::string& body) {
    const fs::path file = root / "bin" / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
  };
  // Post-processing fails, so the raw file is uploaded as it is.
  script("ffmpeg",
         "case \" $* \" in *\" x11grab \"*) ;; *) exit 1;; esac\n"
         "for a; do out=$a; done\n"
         "trap 'echo > \"" +
             (root / "ended").string() +
             "\"; exit 0' INT\n"
             "while :; do echo frame >> \"$out\"; sleep 0.05; done");
  script("ffprobe", "exit 0");
  script("pactl", "exit 0");

  std::printf("stop with %d saves and the figures hung at the service, %d rounds\n", saves, rounds);
  std::vector<double> ends, answers;
  for (int i = 0; i < rounds; ++i) {
    const Round round = one_round(root, saves);
    std::printf("round %d: recorder ended %.0f ms after the stop; stop answered %.0f ms after the service came back\n",
                i + 1, round.recorder_end_ms, round.answer_ms);
    ends.push_back(round.recorder_end_ms);
    answers.push_back(round.answer_ms);
  }
  // Unobserved rounds sort first as -1: -1, 40, 45, 50, 60 still give 45, but three of five make
  // the median -1, which the end >= 0 test reports as MISSED.
  const double end = median(ends);
  std::printf(
      "median: recorder ended %.0f ms after the stop (goal < 3000 ms: %s); answered %.0f ms after the service\n", end,
      end >= 0 && end < 3000 ? "met" : "MISSED", median(answers));
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
