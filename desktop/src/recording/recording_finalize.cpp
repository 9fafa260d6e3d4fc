/*
 * Waits for a recorder to end, then turns its file into a copy fit for playback. Both the recorder
 * and ffmpeg are polled for progress and killed when they stall or exceed a cap. A copy is written
 * under a partial name, decoded once as a check and only then renamed into place; the input is
 * deleted after that. The two `_or_raw` functions therefore still have the original to return when
 * a copy fails.
 */
#include "recording/recording_finalize.hpp"

#include "core/logging.hpp"
#include "platform/process.hpp"
#include "platform/process_usage.hpp"
#include "platform/screen_recorder.hpp"
#include "recording/file_ops.hpp"
#include "recording/progress_watch.hpp"
#include "util/utf8.hpp"


#include <optional>
#include <thread>

namespace shotharbor::recording {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view MODULE = "recording";

// Post-processing is ended when it stops making progress; this only caps
// one that keeps "progressing" without end.
constexpr auto FFMPEG_RUN_LIMIT = std::chrono::hours(6);

}  // namespace

// Sends no request to finish: that must come first, or a recorder that keeps writing runs on until
// the hard limit. With a stall limit of 10 s, a file that last grew at 12 s ends the wait at about
// 22 s. Each way out of the loop passes through the kill, so the recorder is reaped on return.
void wait_for_capture_process_exit(platform::ChildProcess& recorder, const fs::path& watched,
                                   const FinishWaits& waits) {
  const auto started = Clock::now();
  auto file = watch_file(watched);
  while (true) {
    auto state = recorder.try_wait();
    // A state that cannot be read ends the wait too, since polling on could not tell when the
    // recorder is gone.
    if (!state || state->has_value()) break;
    const auto now = Clock::now();
    if (file.still_for(now) >= waits.stall_limit || now - started >= waits.hard_limit) break;
    recorder.wait_for_end(waits.poll);
  }
  // Ended already: reaps nothing more. Otherwise: stalled or unaskable.
  recorder.kill_and_wait();
}

// Stalled is kept apart from Failed because callers act on it: the remux tries a re-encode after a
// failure, but not after a stall. Reaching the overall run limit counts as Failed.
FfmpegEnd run_ffmpeg_watched(const std::string& ffmpeg, const std::vector<std::string>& args, const fs::path& watched,
                             const PostWaits& waits) {
  auto child = platform::ChildProcess::start({ffmpeg, args});
  if (!child) return FfmpegEnd::Failed;
  const int pid = child->pid();
  ProgressWatch progress([&]() -> std::pair<std::optional<std::pair<std::uintmax_t, std::int64_t>>, std::optional<std::uint64_t>> {
    // A run that writes a file is judged by that file. The decoding check writes none, so the CPU
    // time it uses shows whether it is still working.
    if (!watched.empty()) return {file_progress(watched), std::nullopt};
    return {std::nullopt, platform::cpu_time_ticks(pid)};
  });
  const auto started = Clock::now();
  while (true) {
    auto state = child->try_wait();
    if (!state) break;
    if (state->has_value()) return (*state)->code == 0 ? FfmpegEnd::Succeeded : FfmpegEnd::Failed;
    const auto now = Clock::now();
    if (const auto still = progress.still_for(now); still >= waits.stall_limit) {
      child->kill_and_wait();
      logging::warn(MODULE, "ffmpeg_stalled",
                    {{"output", watched.string()},
                     {"seconds", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(still).count())}});
      return FfmpegEnd::Stalled;
    }
    if (now - started >= FFMPEG_RUN_LIMIT) break;
    child->wait_for_end(waits.poll);
  }
  // Reached when the child's state could not be read or the run limit passed. The child may still
  // be running, so it is killed and reaped before the answer.
  child->kill_and_wait();
  return FfmpegEnd::Failed;
}

// Only lines that begin with "Stream" after leading blanks count: "  Stream #0:1: Audio: aac"
// does, while a title line containing "Audio:" does not. A last line without a newline is still
// read, because its end is set to the end of the text.
bool lists_audio_stream(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const auto first = line.find_first_not_of(" \t\r\f\v");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    if (line.starts_with("Stream") && line.find("Audio:") != std::string_view::npos) return true;
  }
  return false;
}

// ffmpeg given an input and no output lists the streams on stderr and then exits with an error, so
// the exit code is not looked at.
bool media_has_audio_stream(const std::string& ffmpeg, const std::string& path) {
  auto run = platform::run_process({ffmpeg, {"-hide_banner", "-i", path}});
  return run && lists_audio_stream(run->stderr_data);
}

// "/v/clip.mkv" with "-web" and ".mp4" gives "/v/clip-web.mp4". A stem that is empty or not valid
// UTF-8 becomes "recording"; the folder is kept as it is.
fs::path sibling_file(const fs::path& input, std::string_view suffix, std::string_view extension) {
  std::string stem = input.has_filename() ? input.stem().string() : std::string();
  if (stem.empty() || !utf8::is_valid(stem)) stem = "recording";
  return input.parent_path() / (stem + std::string(suffix) + std::string(extension));
}

fs::path sibling_mp4(const fs::path& input, std::string_view suffix) { return sibling_file(input, suffix, ".mp4"); }

// The partial stays in the final file's folder, so the later rename does not cross file systems.
// The prefix goes in front to leave the extension last, where ffmpeg reads the output format from
// it.
fs::path partial_path(const fs::path& final_path) {
  return final_path.parent_path() / (std::string(PARTIAL_PREFIX) + final_path.filename().string());
}

// `args` must write to partial_path(output): that is the file watched, checked and renamed here,
// and nothing compares the two.
CopyEnd write_verified_copy(const std::string& ffmpeg, const std::vector<std::string>& args, const fs::path& output,
                            const PostWaits& waits) {
  const fs::path partial = partial_path(output);
  // A partial left by an earlier run could otherwise be taken for this run's output.
  remove_quietly(partial);
  auto end = [&] {
    switch (run_ffmpeg_watched(ffmpeg, args, partial, waits)) {
      case FfmpegEnd::Stalled: return CopyEnd::Stalled;
      case FfmpegEnd::Failed: return CopyEnd::RunFailed;
      case FfmpegEnd::Succeeded: break;
    }
    // Exit code 0 alone is not enough: without a size for the partial there is no copy to check.
    if (!size_of(partial)) return CopyEnd::Unverified;
    // Decodes the whole copy and throws the result away, which finds damage that an existing file
    // of plausible size would hide.
    switch (run_ffmpeg_watched(ffmpeg, {"-hide_banner", "-loglevel", "error", "-i", partial.string(), "-f", "null", "-"},
                               {}, waits)) {
      case FfmpegEnd::Stalled: return CopyEnd::Stalled;
      case FfmpegEnd::Failed: return CopyEnd::Unverified;
      case FfmpegEnd::Succeeded: break;
    }
    // The rename puts the finished file in place in one step, so a half-written copy never appears
    // under the final name.
    return ::rename(partial.c_str(), output.c_str()) == 0 ? CopyEnd::Written : CopyEnd::RunFailed;
  }();
  // Stalled, failed and unverified runs all leave through here, so none of them leaves its partial
  // behind.
  if (end != CopyEnd::Written) remove_quietly(partial);
  return end;
}

namespace {

// The streams as they are into `partial`, with the index in front.
std::vector<std::string> stream_copy_args(const std::string& input, const fs::path& partial) {
  return {"-hide_banner", "-loglevel", "error", "-y", "-i", input, "-c", "copy", "-movflags", "+faststart",
          partial.string()};
}

// Why a copy was not made, by how its writing ended.
struct CopyFailures {
  std::string_view unverified;
  std::string_view stalled;
  std::string_view run_failed;
};

// A written copy replaces its input; anything else is the text of `failures`.
std::expected<std::string, std::string> copy_answer(CopyEnd end, const std::string& input, const fs::path& output,
                                                    const CopyFailures& failures) {
  switch (end) {
    case CopyEnd::Written:
      // The input goes only now, once the copy has been decoded and has its final name; on the
      // other ends it is left alone.
      remove_quietly(input);
      return output.string();
    case CopyEnd::Unverified: return std::unexpected(std::string(failures.unverified));
    case CopyEnd::Stalled: return std::unexpected(std::string(failures.stalled));
    case CopyEnd::RunFailed: break;
  }
  return std::unexpected(std::string(failures.run_failed));
}

}  // namespace

// Tries the cheap way first: copying the streams unchanged into an MP4. If that run fails or its
// result does not decode, the input is encoded again, which is slower but can succeed where the
// container refuses the original codecs. On success "/v/clip.mkv" is gone and "/v/clip-web.mp4" is
// returned.
std::expected<std::string, std::string> remux_recording_for_web_playback(const std::string& ffmpeg,
                                                                         const std::string& input,
                                                                         const PostWaits& waits) {
  constexpr std::string_view NOT_PREPARED = "Recording could not be prepared for playback. Try again or reinstall ffmpeg.";
  if (!size_of(input)) return std::unexpected("Recording file is missing");
  const fs::path output = sibling_mp4(input, "-web");
  const fs::path partial = partial_path(output);
  // The "-web" suffix keeps the output's name different from the input's; without it this would
  // delete the recording itself.
  remove_quietly(output);
  const auto copied = write_verified_copy(ffmpeg, stream_copy_args(input, partial), output, waits);
  // A pass that hung would hang again on the same input: the caller goes on
  // with the file it has.
  if (copied == CopyEnd::Written || copied == CopyEnd::Stalled) {
    // Only the stall text is set because no other failure gets here; a written copy uses none of
    // the texts.
    return copy_answer(copied, input, output, {.stalled = NOT_PREPARED});
  }
  std::vector<std::string> encode{"-hide_banner", "-loglevel", "error", "-y",        "-i",   input,
                                  "-c:v",         "libx264",   "-preset", "veryfast", "-crf", "23",
                                  "-pix_fmt",     "yuv420p"};
  if (media_has_audio_stream(ffmpeg, input)) {
    encode.insert(encode.end(), {"-c:a", "aac", "-b:a", "160k"});
  } else {
    encode.push_back("-an");
  }
  // The output path has to come last: ffmpeg applies output options to the file named after them.
  encode.insert(encode.end(), {"-movflags", "+faststart", partial.string()});
  return copy_answer(write_verified_copy(ffmpeg, encode, output, waits), input, output,
                     {.unverified = "Recording file is corrupt or incomplete. Record again with a longer clip.",
                      .stalled = NOT_PREPARED,
                      .run_failed = NOT_PREPARED});
}

// Makes a single stream copy with no re-encode behind it, so audio that cannot be copied as it is
// ends in an error and the input stays.
std::expected<std::string, std::string> plain_audio_copy(const std::string& ffmpeg, const std::string& input,
                                                         const PostWaits& waits) {
  if (!size_of(input)) return std::unexpected("Recording file is missing");
  const fs::path output = sibling_file(input, "-web", ".m4a");
  remove_quietly(output);
  return copy_answer(write_verified_copy(ffmpeg, stream_copy_args(input, partial_path(output)), output, waits), input,
                     output,
                     {.unverified = "The copy of the recording does not decode",
                      .stalled = "Copying the recording stalled",
                      .run_failed = "ffmpeg could not copy the recording"});
}

namespace {

// The copy `make` writes with the ffmpeg found, else `path` itself.
template <class Make>
std::string copy_or_raw(const std::string& path, std::string_view module, std::string_view event, Make make) {
  const auto ffmpeg = platform::find_ffmpeg();
  // Having no ffmpeg is not logged as a failed copy; the recording is simply used as it was made.
  if (!ffmpeg) return path;
  auto copied = make(*ffmpeg);
  // From here the file at `path` has been removed, so callers must go on with the returned path
  // and not the one they passed in.
  if (copied) return *copied;
  logging::warn(module, event, {{"path", path}, {"message", copied.error()}});
  return path;
}

}  // namespace

std::string plain_audio_or_raw(const std::string& path, const PostWaits& waits) {
  return copy_or_raw(path, MODULE, "audio_copy_failed_using_raw",
                     [&](const std::string& ffmpeg) { return plain_audio_copy(ffmpeg, path, waits); });
}

// The caller supplies the module and event, so a failed copy is logged under the name of the work
// that asked for it.
std::string playable_or_raw(const std::string& path, std::string_view module, std::string_view event,
                            const PostWaits& waits) {
  return copy_or_raw(path, module, event,
                     [&](const std::string& ffmpeg) { return remux_recording_for_web_playback(ffmpeg, path, waits); });
}

}  // namespace shotharbor::recording
