#include "platform/screen_recorder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace shotharbor::platform::macos {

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

// ---- microphones and the audio recorder's build

#include "platform/process.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace shotharbor::platform::macos {

std::vector<std::string> parse_system_profiler_audio(std::string_view json) {
  std::vector<std::string> names;
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_object()) return names;
  const auto top = parsed.find("SPAudioDataType");
  if (top == parsed.end() || !top->is_array()) return names;
  for (const auto& entry : *top) {
    if (!entry.is_object() || !entry.contains("_name") || !entry["_name"].is_string()) continue;
    const std::string entry_name = entry["_name"];
    if (entry.contains("_items") && entry["_items"].is_array()) {
      for (const auto& item : entry["_items"]) {
        if (!item.is_object() || !item.contains("coreaudio_device_srate")) continue;
        names.push_back(item.contains("_name") && item["_name"].is_string() ? item["_name"].get<std::string>()
                                                                            : entry_name);
      }
    }
    const bool input = entry.contains("coreaudio_device_input") ||
                       (entry.contains("coreaudio_input_source") && entry["coreaudio_input_source"].is_string());
    if (input && std::find(names.begin(), names.end(), entry_name) == names.end()) names.push_back(entry_name);
  }
  return names;
}

ToolCall avfoundation_audio_pipeline_call() {
  return {"sh",
          {"-c",
           "ffmpeg -f avfoundation -list_devices true -i '' 2>&1 | grep '\\[AVFoundation.*\\] \\[' | grep -i 'audio' | "
           "sed 's/.*\\] //'"}};
}

std::vector<std::string> pipeline_device_names(std::string_view output) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = trim(output.substr(start, end - start));
    if (!line.empty()) names.emplace_back(line);
    start = end + 1;
  }
  return names;
}

std::filesystem::path audio_recorder_folder(const std::optional<std::filesystem::path>& cache,
                                            const std::filesystem::path& private_temp) {
  return cache ? *cache / "shotharbor" : private_temp;
}

std::string_view audio_recorder_swift_source() {
  return R"(import AVFoundation
import Foundation

let args = CommandLine.arguments
if args.count < 3 {
    FileHandle.standardError.write("Usage: record-audio <output-path> <stop-sentinel-path>\n".data(using: .utf8)!)
    exit(1)
}
let settings: [String: Any] = [
    AVFormatIDKey: Int(kAudioFormatMPEG4AAC),
    AVSampleRateKey: 44100.0,
    AVNumberOfChannelsKey: 1,
    AVEncoderAudioQualityKey: AVAudioQuality.high.rawValue,
]
let recorder: AVAudioRecorder
do {
    recorder = try AVAudioRecorder(url: URL(fileURLWithPath: args[1]), settings: settings)
} catch {
    FileHandle.standardError.write("Failed to start recording: \(error.localizedDescription)\n".data(using: .utf8)!)
    exit(1)
}
if !recorder.record() {
    FileHandle.standardError.write("AVAudioRecorder.record() returned false — microphone access may be denied.\n".data(using: .utf8)!)
    exit(1)
}
let stopPath = args[2]
while !FileManager.default.fileExists(atPath: stopPath) {
    RunLoop.current.run(until: Date(timeIntervalSinceNow: 0.15))
}
recorder.stop()
RunLoop.current.run(until: Date(timeIntervalSinceNow: 0.5))
try? FileManager.default.removeItem(atPath: stopPath)
exit(0)
)";
}

std::expected<std::string, std::string> ensure_audio_recorder_built(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const auto executable = folder / "record-audio";
  if (std::filesystem::exists(executable, ignored)) return executable.string();
  const auto source = folder / "record-audio.swift";
  const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  const auto text = audio_recorder_swift_source();
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected("Failed to write Swift source: " + os_error_text(e));
  }
  ::close(fd);
  const auto partial = folder / ("record-audio.building-" + std::to_string(::getpid()));
  auto built = run_process(swiftc_call(partial.string(), source.string()), {.timeout = std::chrono::minutes(5)});
  if (!built) return std::unexpected("Failed to compile audio helper: " + built.error());
  if (!built->success()) {
    std::filesystem::remove(partial, ignored);
    return std::unexpected("Swift compilation failed: " + built->stderr_data);
  }
  std::filesystem::rename(partial, executable, ignored);
  if (ignored) return std::unexpected("Failed to compile audio helper: " + ignored.message());
  return executable.string();
}

}  // namespace shotharbor::platform::macos
