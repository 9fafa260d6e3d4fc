#pragma once
// The recorders' tools as explicit argument lists, and the parsers of what
// those tools answer: `ffmpeg` for screens and microphones, the selection
// tool for areas, the sound server's list of capture sources.
//
// Linux: `ffmpeg -f x11grab` (+ `-f pulse`), areas through `slop`, sources
// from `pactl`. macOS: `ffmpeg -f avfoundation` with its device listing,
// `screencapture -v`, and the audio recorder built with `swiftc`; these are
// kept as pure argument lists and parsers.

#include "platform/tool_call.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shotharbor::platform {

// Where `ffmpeg` is: the first on PATH (Linux), nothing when none is.
std::optional<std::string> find_ffmpeg();

// The hint shown when ffmpeg is missing.
std::string_view ffmpeg_install_hint();

// The encoder arguments after the inputs, ending with `output`.
std::vector<std::string> recording_encoder_args(bool with_audio, const std::string& output);

struct ScreenArea {
  long x = 0;
  long y = 0;
  long width = 0;
  long height = 0;
  bool operator==(const ScreenArea&) const = default;
};

// A capture source of the sound server.
struct AudioSource {
  std::string name;         // what the recorder's input takes
  std::string description;  // what the user sees
  bool operator==(const AudioSource&) const = default;
};

namespace linux_form {

// `slop` answering "%w %h %x %y"; a click picks the window under it.
ToolCall slop_call(bool window);
// A selection's answer is four numbers: anything longer is not one.
inline constexpr std::size_t SELECTION_OUTPUT_LIMIT = 4096;
// "W H X Y" with non-negative sizes; nothing for anything else.
std::optional<ScreenArea> parse_slop(std::string_view output);
// The area within the screen, its width and height rounded down to even
// numbers (x11grab refuses odd sizes and areas outside the screen); nothing
// when less than 2 x 2 remains.
std::optional<ScreenArea> fit_area(ScreenArea area, long screen_width, long screen_height);
// The X screen's size in pixels, nothing without a display.
std::optional<std::pair<long, long>> screen_size();

// The muxer options of every Linux recording: fragmented MP4, a fragment at
// least every second, so a file cut off at any moment (a crash, a kill, a
// full disk) stays readable up to its last second. The stop's remux turns it
// into an ordinary MP4 with its index in front.
std::vector<std::string> fragmented_mp4_args();
// The encoder arguments after the inputs, fragmented, ending with `output`.
std::vector<std::string> recording_output_args(bool with_audio, const std::string& output);

// ffmpeg arguments recording `display` (the whole screen, or `area` of it)
// and, when given, the pulse source `microphone`.
std::vector<std::string> x11grab_args(const std::string& display, const std::optional<ScreenArea>& area,
                                      const std::optional<std::string>& microphone, const std::string& output);

ToolCall pactl_sources_call();
// The sources of `pactl -f json list sources`, monitors left out.
std::vector<AudioSource> parse_pactl_sources(std::string_view json);
// The source for an `audioInputId`: "default" (or none, or empty) is the
// server's default source; otherwise the first whose description or name
// equals or contains the id, then the first whose description or name the id
// contains. Nothing when no source matches.
std::optional<std::string> choose_source(const std::vector<AudioSource>& sources, const std::optional<std::string>& id);

// The audio recorder's ffmpeg: the default source, AAC 44.1 kHz mono in
// fragmented MP4, ended by "q" on its standard input.
std::vector<std::string> pulse_audio_args(const std::string& output);

}  // namespace linux_form

namespace macos {

struct AvFoundationDevices {
  std::optional<std::uint64_t> screen_index;
  std::vector<std::pair<std::uint64_t, std::string>> audio;
};
AvFoundationDevices parse_avfoundation_devices(std::string_view listing);
// "S:none" or "S:M"; nothing, with `error` set, when there is no screen or microphone.
std::optional<std::string> avfoundation_input(const AvFoundationDevices& devices, bool include_audio,
                                              const std::optional<std::string>& audio_input_id,
                                              std::string* error);
std::vector<std::string> avfoundation_args(const std::string& device_pair, bool include_audio,
                                           const std::string& output);
// `screencapture -v [-s|-i] OUT`.
ToolCall screencapture_video_call(std::string_view recording_type, const std::string& output);
// `swiftc -O -o EXE SRC`.
ToolCall swiftc_call(const std::string& executable, const std::string& source);

// The microphone names of `system_profiler SPAudioDataType -json`: items with
// a sample rate, then entries that are inputs themselves (not repeated).
std::vector<std::string> parse_system_profiler_audio(std::string_view json);
// The fallback listing through the shell, and its lines as names.
ToolCall avfoundation_audio_pipeline_call();
std::vector<std::string> pipeline_device_names(std::string_view output);

// Where the recorder is built: the cache folder's "shotharbor", else the
// private per-user temporary folder (never a shared /tmp/shotharbor).
std::filesystem::path audio_recorder_folder(const std::optional<std::filesystem::path>& cache,
                                            const std::filesystem::path& private_temp);
// The audio recorder's Swift source, built on the user's machine.
std::string_view audio_recorder_swift_source();
// Builds `folder`/record-audio with swiftc unless it exists: the source
// written beside it, the build made under a temporary name and renamed
// when complete (an interrupted build never passes for a finished one).
// Answers the executable, or the error text of the step that failed.
std::expected<std::string, std::string> ensure_audio_recorder_built(const std::filesystem::path& folder);

}  // namespace macos

}  // namespace shotharbor::platform
