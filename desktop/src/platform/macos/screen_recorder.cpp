#include "platform/screen_recorder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace shotharbor::platform::macos {

std::vector<std::string> ffmpeg_locations() {
  return {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"};
}

ToolCall avfoundation_list_call(const std::string& ffmpeg) {
  return {ffmpeg, {"-hide_banner", "-f", "avfoundation", "-list_devices", "true", "-i", ""}};
}

namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::uint64_t> parse_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

AvFoundationDevices parse_avfoundation_devices(std::string_view listing) {
  enum class Section { None, Video, Audio } section = Section::None;
  AvFoundationDevices devices;
  std::optional<std::uint64_t> first_video;
  std::optional<std::uint64_t> screen;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view line = trim(listing.substr(start, end - start));
    start = end + 1;
    if (line.find("AVFoundation video devices") != std::string_view::npos) {
      section = Section::Video;
      continue;
    }
    if (line.find("AVFoundation audio devices") != std::string_view::npos) {
      section = Section::Audio;
      continue;
    }
    const auto open = line.rfind('[');
    if (open == std::string_view::npos) continue;
    const auto close = line.find(']', open);
    if (close == std::string_view::npos) continue;
    const auto index = parse_index(trim(line.substr(open + 1, close - open - 1)));
    if (!index) continue;
    const std::string name(trim(line.substr(close + 1)));
    if (section == Section::Video) {
      if (!first_video) first_video = *index;
      if (lower(name).find("capture screen") != std::string::npos) screen = *index;
    } else if (section == Section::Audio) {
      devices.audio.emplace_back(*index, name);
    }
  }
  devices.screen_index = screen ? screen : first_video;
  return devices;
}

std::optional<std::string> avfoundation_input(const AvFoundationDevices& devices, bool include_audio,
                                              const std::optional<std::string>& audio_input_id, std::string* error) {
  if (!devices.screen_index) {
    *error = "ffmpeg could not find a screen capture device. Is ffmpeg installed (brew install ffmpeg)?";
    return std::nullopt;
  }
  if (!include_audio) return fmt::format("{}:none", *devices.screen_index);
  std::optional<std::uint64_t> chosen;
  if (!audio_input_id || audio_input_id->empty() || *audio_input_id == "default") {
    for (const auto& [index, name] : devices.audio) {
      const auto low = lower(name);
      if (low.find("microphone") != std::string::npos || low.find("built-in") != std::string::npos) {
        chosen = index;
        break;
      }
    }
    if (!chosen && !devices.audio.empty()) chosen = devices.audio.front().first;
  } else {
    for (const auto& [index, name] : devices.audio) {
      if (name.find(*audio_input_id) != std::string::npos) {
        chosen = index;
        break;
      }
    }
    if (!chosen) {
      for (const auto& [index, name] : devices.audio) {
        if (audio_input_id->find(name) != std::string::npos) {
          chosen = index;
          break;
        }
      }
    }
  }
  if (!chosen) {
    *error = "No microphone input found for ffmpeg. Check System Settings → Privacy → Microphone.";
    return std::nullopt;
  }
  return fmt::format("{}:{}", *devices.screen_index, *chosen);
}

std::vector<std::string> avfoundation_args(const std::string& device_pair, bool include_audio,
                                           const std::string& output) {
  std::vector<std::string> args{"-y", "-f", "avfoundation", "-capture_cursor", "1", "-framerate", "30", "-i",
                                device_pair};
  auto encoder = recording_encoder_args(include_audio, output);
  args.insert(args.end(), encoder.begin(), encoder.end());
  return args;
}

ToolCall screencapture_video_call(std::string_view recording_type, const std::string& output) {
  ToolCall call{"screencapture", {"-v"}};
  if (recording_type == "region") call.args.push_back("-s");
  if (recording_type == "window") call.args.push_back("-i");
  call.args.push_back(output);
  return call;
}

ToolCall swiftc_call(const std::string& executable, const std::string& source) {
  return {"swiftc", {"-O", "-o", executable, source}};
}

}  // namespace shotharbor::platform::macos
