/*
 * Builds the command lines that record the screen or the microphone through ffmpeg, and reads what
 * the helper tools print. The functions under linux_form return a ToolCall or an argument list for
 * the caller to run, and the parsers take output as text. For a picked area, slop_call's output
 * goes through parse_slop, then fit_area with the limits from screen_size, and on to x11grab_args.
 * For sound, the output of pactl_sources_call goes through parse_pactl_sources to choose_source,
 * whose result is the microphone argument.
 */
#include "platform/process.hpp"
#include "platform/screen_recorder.hpp"

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <sstream>

namespace shotharbor::platform {

std::optional<std::string> find_ffmpeg() {
  auto found = find_program("ffmpeg");
  if (!found) return std::nullopt;
  return found->string();
}

std::string_view ffmpeg_install_hint() { return "sudo apt install ffmpeg"; }

namespace linux_form {

// The format string sets the order in which parse_slop reads the numbers: width, height, x, y.
// Change both together.
ToolCall slop_call(bool window) {
  ToolCall call{"slop", {"-f", "%w %h %x %y"}};
  // A tolerance larger than any drag turns every click into a window pick.
  if (window) call.args.insert(call.args.end(), {"-t", "9999999"});
  return call;
}

std::optional<ScreenArea> parse_slop(std::string_view output) {
  std::istringstream in{std::string(output)};
  ScreenArea area;
  if (!(in >> area.width >> area.height >> area.x >> area.y)) return std::nullopt;
  std::string rest;
  // Anything after the fourth number means this is not the expected line, so the whole output is
  // refused. A zero size still passes here; fit_area turns it away.
  if (in >> rest) return std::nullopt;
  if (area.width < 0 || area.height < 0) return std::nullopt;
  return area;
}

// Clamps the edges, not the size, so a part off the screen is cut away instead of shifted. On a
// 1920 wide screen, x -10 with width 101 gives edges 0 and 91, and so width 90.
std::optional<ScreenArea> fit_area(ScreenArea area, long screen_width, long screen_height) {
  const long left = std::clamp(area.x, 0L, screen_width);
  const long top = std::clamp(area.y, 0L, screen_height);
  const long right = std::clamp(area.x + area.width, 0L, screen_width);
  const long bottom = std::clamp(area.y + area.height, 0L, screen_height);
  // Clearing the lowest bit rounds down to an even number: yuv420p halves the colour planes both
  // ways, and libx264 refuses odd sizes.
  ScreenArea fitted{left, top, (right - left) & ~1L, (bottom - top) & ~1L};
  if (fitted.width < 2 || fitted.height < 2) return std::nullopt;
  return fitted;
}

std::optional<std::pair<long, long>> screen_size() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  const int screen = DefaultScreen(display);
  std::pair<long, long> size{DisplayWidth(display, screen), DisplayHeight(display, screen)};
  XCloseDisplay(display);
  return size;
}

// With empty_moov the header comes first, so a recording cut short still plays up to its last
// whole fragment. The duration is in microseconds: one second.
std::vector<std::string> fragmented_mp4_args() {
  // Each fragment is written out as soon as it is complete, not held in
  // ffmpeg's output buffer (a quiet screen fills it only every few seconds).
  return {"-flush_packets", "1", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration",
          "1000000"};
}

std::vector<std::string> recording_output_args(bool with_audio, const std::string& output) {
  std::vector<std::string> args{"-c:v", "libx264", "-preset", "ultrafast", "-crf", "28"};
  if (with_audio) args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k"});
  args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  const auto fragments = fragmented_mp4_args();
  args.insert(args.end(), fragments.begin(), fragments.end());
  args.push_back(output);
  return args;
}

// ffmpeg applies options to the next file named, so each input's options must precede its -i and
// the encoder's must follow both inputs. Display ":0" with a 640x480 area at 10,20 becomes
// "-video_size 640x480 -i :0+10,20".
std::vector<std::string> x11grab_args(const std::string& display, const std::optional<ScreenArea>& area,
                                      const std::optional<std::string>& microphone, const std::string& output) {
  // Errors only on standard error: its first line is then the cause a
  // recorder that died at once reports, not ffmpeg's banner.
  std::vector<std::string> args{"-hide_banner", "-nostats", "-loglevel", "error", "-y",        "-f",
                                "x11grab",      "-draw_mouse", "1",       "-framerate", "30"};
  std::string input = display;
  if (area) {
    args.insert(args.end(), {"-video_size", fmt::format("{}x{}", area->width, area->height)});
    input += fmt::format("+{},{}", area->x, area->y);
  }
  args.insert(args.end(), {"-i", input});
  if (microphone) args.insert(args.end(), {"-f", "pulse", "-i", *microphone});
  auto encoder = recording_output_args(microphone.has_value(), output);
  args.insert(args.end(), encoder.begin(), encoder.end());
  return args;
}

ToolCall pactl_sources_call() { return {"pactl", {"-f", "json", "list", "sources"}}; }

std::vector<AudioSource> parse_pactl_sources(std::string_view json) {
  std::vector<AudioSource> sources;
  // With exceptions off, bad JSON gives a discarded value, which is no array, so the list comes
  // back empty.
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_array()) return sources;
  for (const auto& entry : parsed) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string() || name->get<std::string>().empty()) continue;
    const auto properties = entry.find("properties");
    if (properties != entry.end() && properties->is_object()) {
      const auto device_class = properties->find("device.class");
      // A monitor records what the speakers play, not a microphone.
      if (device_class != properties->end() && *device_class == "monitor") continue;
    }
    AudioSource source{name->get<std::string>(), {}};
    const auto description = entry.find("description");
    source.description = description != entry.end() && description->is_string() && !description->get<std::string>().empty()
                             ? description->get<std::string>()
                             : source.name;
    sources.push_back(std::move(source));
  }
  return sources;
}

// Takes the first match in list order, case-sensitive. An unset id yields "default" even when the
// list is empty; an id that matches nothing yields nullopt.
std::optional<std::string> choose_source(const std::vector<AudioSource>& sources,
                                         const std::optional<std::string>& id) {
  if (!id || id->empty() || *id == "default") return std::string("default");
  for (const auto& source : sources) {
    for (const auto* text : {&source.description, &source.name}) {
      if (text->find(*id) != std::string::npos) return source.name;
    }
  }
  // Second try, the other way round: the id "USB Mic (2)" contains the description "USB Mic".
  for (const auto& source : sources) {
    for (const auto* text : {&source.description, &source.name}) {
      // An empty text is found in every string and would match any id.
      if (!text->empty() && id->find(*text) != std::string::npos) return source.name;
    }
  }
  return std::nullopt;
}

std::vector<std::string> pulse_audio_args(const std::string& output) {
  std::vector<std::string> args{"-hide_banner", "-nostats", "-loglevel", "error", "-y",   "-f",  "pulse",
                                "-sample_rate", "44100",    "-channels", "1",     "-i",   "default", "-c:a",
                                "aac"};
  const auto fragments = fragmented_mp4_args();
  args.insert(args.end(), fragments.begin(), fragments.end());
  args.push_back(output);
  return args;
}

}  // namespace linux_form

}  // namespace shotharbor::platform
