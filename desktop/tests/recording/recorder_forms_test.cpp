// The recorders' argument lists and the parsers of what the tools answer;
// the macOS forms with fake tools first on PATH.

#include "platform/screen_recorder.hpp"
#include "recording/recording_devices.hpp"
#include "recording/recording_error.hpp"
#include "recording/recording_file.hpp"
#include "recording/recording_finalize.hpp"
#include "recording/watermark.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace shotharbor::recording {
namespace {

using platform::ScreenArea;
using Args = std::vector<std::string>;

// A command error is JSON text with `message` and `stage`. Errors without a stage carry a JSON
// null there, not an empty string. The helpers add the prefix: `upload_failed` puts "Upload
// failed: " in front, `rec_fail` "Recording failed: ". Quotes inside a message come out escaped,
// while the dash stays as plain UTF-8.
TEST(RecordingError, CommandErrorTable) {
  EXPECT_EQ(to_command_error(RecordingError::no_active_recording()), R"({"message":"No active recording","stage":null})");
  EXPECT_EQ(to_command_error(RecordingError::not_connected()),
            R"({"message":"Not connected to ShotHarbor","stage":"not_connected"})");
  EXPECT_EQ(to_command_error(RecordingError::upload_failed("API error: HTTP 500")),
            R"({"message":"Upload failed: API error: HTTP 500","stage":"upload"})");
  EXPECT_EQ(to_command_error(rec_fail("say \"hi\" — now", RecordingStage::ProcessExited)),
            R"({"message":"Recording failed: say \"hi\" — now","stage":"process_exited"})");
  EXPECT_EQ(to_command_error(rec_fail("x", RecordingStage::EmptyFile)), R"({"message":"Recording failed: x","stage":"empty_file"})");
  // `to_string` gives the bare sentence, without the JSON around it.
  EXPECT_EQ(RecordingError::no_active_recording().to_string(), "No active recording");
}

TEST(ScreenRecorderLinux, X11grabArguments) {
  // With no area and no microphone there is no `-video_size`, no pulse input and no audio codec.
  // The fragment flags let the file be read up to its last whole fragment even when the recorder
  // is killed, since the index is not left to the end; `-frag_duration` is in microseconds, so
  // 1000000 is one second.
  const Args whole = platform::linux_form::x11grab_args(":5", std::nullopt, std::nullopt, "/t/out.mp4");
  EXPECT_EQ(whole, (Args{"-hide_banner", "-nostats", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "1",
                         "-framerate", "30", "-i", ":5", "-c:v", "libx264",
                         "-preset", "ultrafast", "-crf", "28", "-pix_fmt", "yuv420p", "-flush_packets", "1", "-movflags",
                         "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000", "/t/out.mp4"}));
  // ffmpeg applies options to the next file named after them, so the order is part of the
  // contract: `-video_size` must stand before the screen's `-i`, and the codecs after both inputs.
  // The area {10, 20, 300, 200} splits into the size 300x200 and the offset in ":5+10,20".
  const Args area_mic = platform::linux_form::x11grab_args(":5", ScreenArea{10, 20, 300, 200}, "test_mic", "/o.mp4");
  EXPECT_EQ(area_mic, (Args{"-hide_banner", "-nostats", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "1",
                            "-framerate", "30", "-video_size", "300x200",
                            "-i", ":5+10,20", "-f", "pulse", "-i", "test_mic", "-c:v", "libx264", "-preset",
                            "ultrafast", "-crf", "28", "-c:a", "aac", "-b:a", "160k", "-pix_fmt", "yuv420p",
                            "-flush_packets", "1", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000",
                            "/o.mp4"}));
}

TEST(ScreenRecorderLinux, AreasAreEvenAndOnScreen) {
  using platform::linux_form::fit_area;
  // Sizes are rounded down to even numbers, 301x201 to 300x200, because H.264 in yuv420p cannot
  // hold an odd width or height.
  EXPECT_EQ(fit_area({10, 20, 301, 201}, 1280, 800), (ScreenArea{10, 20, 300, 200}));
  // The part off the left and top edges is cut off, not shifted: 200 - 50 leaves a width of 150
  // and 100 - 10 a height of 90.
  EXPECT_EQ(fit_area({-50, -10, 200, 100}, 1280, 800), (ScreenArea{0, 0, 150, 90}));
  // At the right and bottom the screen's edge limits the size: 1280 - 1200 = 80 wide and 800 - 700
  // = 100 high.
  EXPECT_EQ(fit_area({1200, 700, 300, 300}, 1280, 800), (ScreenArea{1200, 700, 80, 100}));
  // Only one column is left on the screen (1280 - 1279), which rounds down to a width of 0, so
  // there is no area to record.
  EXPECT_EQ(fit_area({1279, 0, 50, 50}, 1280, 800), std::nullopt);
  // The text has the size first and the position last, while `ScreenArea` has the position first.
  // The odd height 201 passes through, as the rounding belongs to `fit_area`.
  EXPECT_EQ(platform::linux_form::parse_slop("300 201 5 7\n"), (ScreenArea{5, 7, 300, 201}));
  EXPECT_EQ(platform::linux_form::parse_slop(""), std::nullopt);
  EXPECT_EQ(platform::linux_form::parse_slop("1 2 3"), std::nullopt);
  // The format given to slop must keep the order `parse_slop` reads: width, height, x, y.
  EXPECT_EQ(platform::linux_form::slop_call(true).args, (Args{"-f", "%w %h %x %y", "-t", "9999999"}));
}

TEST(ScreenRecorderLinux, PactlSourcesWithoutMonitorsAndMatching) {
  // Three sources go in and two come out: the one whose device class is "monitor" plays back an
  // output and is no microphone. A source with an empty description is shown under its name, so
  // that the user has something to pick.
  const auto sources = platform::linux_form::parse_pactl_sources(R"([
    {"name":"test_sink.monitor","description":"Monitor of Null Output","properties":{"device.class":"monitor"}},
    {"name":"alsa_input.usb-Blue_Yeti","description":"Yeti Stereo Microphone","properties":{"device.class":"sound"}},
    {"name":"test_mic","description":"","properties":{}}])");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0], (platform::AudioSource{"alsa_input.usb-Blue_Yeti", "Yeti Stereo Microphone"}));
  EXPECT_EQ(sources[1], (platform::AudioSource{"test_mic", "test_mic"}));
  using platform::linux_form::choose_source;
  // No choice and the exact word "default" both leave the pick to the sound server. The word is
  // case-sensitive: "Default" further down is treated as a device name and matches nothing.
  EXPECT_EQ(choose_source(sources, std::nullopt), "default");
  EXPECT_EQ(choose_source(sources, "default"), "default");
  // A match works both ways round. "Yeti" is a part of the source's own text, while the longer
  // "Blue Yeti Stereo Microphone (USB)" contains the whole description. The answer is the source's
  // name, which is what ffmpeg needs.
  EXPECT_EQ(choose_source(sources, "Yeti"), "alsa_input.usb-Blue_Yeti");
  EXPECT_EQ(choose_source(sources, "Blue Yeti Stereo Microphone (USB)"), "alsa_input.usb-Blue_Yeti");
  // An unknown microphone gives no source instead of falling back to the default, so the user is
  // not recorded from another device unasked.
  EXPECT_EQ(choose_source(sources, "Nope"), std::nullopt);
  EXPECT_EQ(choose_source(sources, "My test_mic input"), "test_mic");
  EXPECT_EQ(choose_source(sources, "Default"), std::nullopt);
  EXPECT_TRUE(platform::linux_form::parse_pactl_sources("not json").empty());
  // The device list for the user puts a default entry in front of the sources, hence 2 + 1 = 3.
  const auto devices = audio_devices_from(sources);
  EXPECT_EQ(devices.front(), (AudioDevice{"default", "Default Microphone"}));
  EXPECT_EQ(devices.size(), 3u);
}

TEST(ScreenRecorderMacos, AvfoundationListingAndInput) {
  // Video and audio devices are numbered separately, each from 0, so the heading lines decide
  // which list an index belongs to. The sample also has a line ending in a carriage return and one
  // whose index is no number.
  const std::string listing =
      "[AVFoundation indev @ 0x1] AVFoundation video devices:\n"
      "[AVFoundation indev @ 0x1] [0] FaceTime HD Camera\n"
      "[AVFoundation indev @ 0x1] [1] Capture screen 0\n"
      "[AVFoundation indev @ 0x1] [2] Capture screen 1\r\n"
      "[AVFoundation indev @ 0x1] AVFoundation audio devices:\n"
      "[AVFoundation indev @ 0x1] [0] ZoomAudioDevice\n"
      "[AVFoundation indev @ 0x1] [1] MacBook Pro Microphone\n"
      "[AVFoundation indev @ 0x1] [x] broken\n";
  const auto devices = platform::macos::parse_avfoundation_devices(listing);
  // Of the two screens, at 1 and 2, the later one is taken; the camera at 0 is no screen. The line
  // with "[x]" is dropped, which leaves two audio devices.
  EXPECT_EQ(devices.screen_index, 2u);
  ASSERT_EQ(devices.audio.size(), 2u);
  std::string error;
  // The input text is "screen:microphone" by index. Without sound the second half is "none".
  // "default" gives index 1 here, the built-in microphone, although another audio device is listed
  // first.
  EXPECT_EQ(platform::macos::avfoundation_input(devices, false, std::nullopt, &error), "2:none");
  EXPECT_EQ(platform::macos::avfoundation_input(devices, true, "default", &error), "2:1");
  EXPECT_EQ(platform::macos::avfoundation_input(devices, true, "Zoom", &error), "2:0");
  // `error` gets its text when no input can be named, so it is read only after the call that
  // failed.
  EXPECT_EQ(platform::macos::avfoundation_input(devices, true, "Nope", &error), std::nullopt);
  EXPECT_EQ(error, "No microphone input found for ffmpeg. Check System Settings → Privacy → Microphone.");
  EXPECT_EQ(platform::macos::parse_avfoundation_devices("[0] FaceTime").screen_index, std::nullopt);
  // "region" adds `-s`, with which the user selects the area; a whole screen goes without it.
  EXPECT_EQ(platform::macos::screencapture_video_call("region", "/o.mov").args, (Args{"-v", "-s", "/o.mov"}));
  EXPECT_EQ(platform::macos::screencapture_video_call("Screen", "/o.mov").args, (Args{"-v", "/o.mov"}));
  // Whether there is sound is passed separately from the input text, and adds just the two audio
  // codec options. The caller must keep the two in step: "1:0" with true, "1:none" with false.
  EXPECT_EQ(platform::macos::avfoundation_args("1:0", true, "/o.mp4"),
            (Args{"-y", "-f", "avfoundation", "-capture_cursor", "1", "-framerate", "30", "-i", "1:0", "-c:v",
                  "libx264", "-preset", "ultrafast", "-crf", "28", "-c:a", "aac", "-b:a", "160k", "-pix_fmt",
                  "yuv420p", "-movflags", "+faststart", "/o.mp4"}));
  EXPECT_EQ(platform::macos::avfoundation_args("1:none", false, "/o.mp4"),
            (Args{"-y", "-f", "avfoundation", "-capture_cursor", "1", "-framerate", "30", "-i", "1:none", "-c:v",
                  "libx264", "-preset", "ultrafast", "-crf", "28", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
                  "/o.mp4"}));
}

TEST(RecordingReadiness, BlockedReasonTable) {
  // The fields are in the order of `blocked_reason`'s parameters, and no `reason` means that the
  // recording may start.
  struct Case {
    std::string type;
    bool audio, screen, mic, ffmpeg, connected;
    std::optional<std::string> reason;
  };
  // Several things are missing in some rows, which fixes the order of the checks. An audio
  // recording without microphone permission and without ffmpeg names the permission; a window with
  // sound names `region_no_audio` before the missing screen permission. Audio alone needs no
  // screen permission, and the last row shows that a screen recording with sound is not held back
  // by a missing microphone permission.
  const Case cases[] = {
      {"screen", false, true, true, true, false, "not_connected"},
      {"audio", false, false, false, false, true, "microphone_permission"},
      {"audio", false, false, true, false, true, "ffmpeg_missing"},
      {"audio", false, false, true, true, true, std::nullopt},
      {"window", true, false, true, true, true, "region_no_audio"},
      {"screen", false, false, true, true, true, "screen_permission"},
      {"region", false, true, true, false, true, "ffmpeg_missing"},
      {"screen", true, true, false, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blocked_reason(c.type, c.audio, c.screen, c.mic, c.ffmpeg, c.connected), c.reason) << c.type;
  }
}

TEST(RecordingNames, UploadNamesAndCopies) {
  // A fixed time makes the names predictable: they hold the milliseconds since the epoch, here
  // 1700000000123.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  EXPECT_EQ(recording_upload_filename("/t/shotharbor-audio-x.m4a", true, at), "audio-1700000000123.m4a");
  EXPECT_EQ(recording_upload_filename("/t/a-web-wm.mp4", false, at), "recording-1700000000123.mp4");
  // The name keeps the file's own extension; without one it becomes "mov".
  EXPECT_EQ(recording_upload_filename("/t/noext", false, at), "recording-1700000000123.mov");
  // The suffix goes between the stem and the new extension. In the next case the stem is not valid
  // UTF-8, so "recording" stands in for it and the folder stays.
  EXPECT_EQ(sibling_mp4("/t/shotharbor-recording-1.mov", "-web"), "/t/shotharbor-recording-1-web.mp4");
  EXPECT_EQ(sibling_mp4(std::string("/t/\xff\xfe.mov"), "-web"), "/t/recording-web.mp4");
  EXPECT_TRUE(lists_audio_stream("  Stream #0:1(und): Audio: aac (LC)\n"));
  // The word "Audio:" alone is not enough: it must belong to a stream line.
  EXPECT_FALSE(lists_audio_stream("  Stream #0:0: Video: h264\nAudio: none\n"));
}

TEST(Watermark, MarkingArgumentsKeepTheSoundOrDropIt) {
  // The inputs' order must fit the filter's labels: the recording is input 0 and the image input
  // 1, so `[1:v]` is scaled and faded and then laid over `[0:v]`, 20 pixels from the right and
  // bottom edges.
  const Args head{"-hide_banner", "-loglevel", "error", "-y", "-i", "in.mp4", "-i", "wm.png", "-filter_complex",
                  "[1:v]scale=40:40,format=rgba,colorchannelmixer=aa=0.3[wm];[0:v][wm]overlay=W-w-20:H-h-20",
                  "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-movflags",
                  "+faststart"};
  // Appends the end that differs to the common head. The sound option has to stand before the
  // output path, or ffmpeg would not apply it to that file.
  const auto with = [&](Args tail) {
    Args all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  EXPECT_EQ(watermark_args("in.mp4", "wm.png", false, "out.mp4"), with({"-an", "out.mp4"}));
  EXPECT_EQ(watermark_args("in.mp4", "wm.png", true, "out.mp4"), with({"-codec:a", "copy", "out.mp4"}));
}

}  // namespace
}  // namespace shotharbor::recording

namespace shotharbor::platform::macos {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

TEST(MacosMicrophones, SystemProfilerAndFallbackListing) {
  // "Devices" only groups its `_items`, which are searched too. "Mic" occurs twice and is listed
  // once, at its first place. A sample rate alone is enough to be listed, which is why the
  // speakers appear.
  const auto names = parse_system_profiler_audio(R"({"SPAudioDataType":[
    {"_name":"Devices","_items":[{"_name":"MacBook Pro Speakers","coreaudio_device_srate":48000},
                                 {"_name":"Mic","coreaudio_device_srate":48000}]},
    {"_name":"Mic","coreaudio_input_source":"Internal"},
    {"_name":"USB Hub","coreaudio_device_input":2}]})");
  EXPECT_EQ(names, (std::vector<std::string>{"MacBook Pro Speakers", "Mic", "USB Hub"}));
  EXPECT_TRUE(parse_system_profiler_audio("nope").empty());
  EXPECT_TRUE(parse_system_profiler_audio(R"({"other":[]})").empty());
  // Lines are trimmed, including the carriage return, and blank ones dropped.
  EXPECT_EQ(pipeline_device_names("BlackHole Audio 2ch\r\n\n  Virtual audio  \n"),
            (std::vector<std::string>{"BlackHole Audio 2ch", "Virtual audio"}));
  // ffmpeg prints its device list on the error stream, so `2>&1` has to come before the pipe for
  // grep to see it.
  EXPECT_EQ(avfoundation_audio_pipeline_call().args.at(1),
            "ffmpeg -f avfoundation -list_devices true -i '' 2>&1 | grep '\\[AVFoundation.*\\] \\[' | grep -i 'audio' "
            "| sed 's/.*\\] //'");
  // Without a caches folder the given temporary folder is used as it is; with one, a subfolder of
  // its own is added.
  EXPECT_EQ(audio_recorder_folder(std::nullopt, "/tmp/shotharbor-501"), "/tmp/shotharbor-501");
  EXPECT_EQ(audio_recorder_folder("/Users/a/Library/Caches", "/t"), "/Users/a/Library/Caches/shotharbor");
}

TEST(MacosAudioRecorderBuild, BuildsOnceUnderATemporaryName) {
  TempDir tools;
  TempDir cache;
  ScopedEnv path{"PATH", tools.path().string() + ":/usr/bin:/bin"};
  // A fake swiftc: records its arguments and "builds" the output it was given.
  tools.script("swiftc", "echo \"$@\" >> \"$0.log\"\nprintf built > \"$3\"");
  const auto folder = cache.path() / "shotharbor";
  // The compiler gets "-O -o <output> <source>", so its third argument is the output. That output
  // has a temporary "record-audio.building-" name, and the caller gets the final path
  // "record-audio".
  auto built = ensure_audio_recorder_built(folder);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(*built, (folder / "record-audio").string());
  std::ifstream log(tools.path() / "swiftc.log");
  std::string line;
  std::getline(log, line);
  EXPECT_TRUE(line.starts_with("-O -o " + (folder / "record-audio.building-").string())) << line;
  EXPECT_TRUE(line.ends_with(" " + (folder / "record-audio.swift").string()));
  // Built already: swiftc is not run again, even with another source.
  ASSERT_TRUE(ensure_audio_recorder_built(folder));
  std::getline(log, line);
  EXPECT_FALSE(std::getline(log, line));

  // A finished program is reused, so it must be removed before the compiler runs again.
  std::filesystem::remove(folder / "record-audio");
  // This compiler leaves half a file behind before it fails. Had it been told to write to the
  // final name, the next call would take that half for a finished build.
  tools.script("swiftc", "echo 'error: no such module' >&2\nprintf half > \"$3\"\nexit 1");
  auto failed = ensure_audio_recorder_built(folder);
  EXPECT_EQ(failed.error(), "Swift compilation failed: error: no such module\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "record-audio"));
  // With no compiler to be found, the error has other words than a compilation that ran and
  // failed.
  ScopedEnv no_swiftc{"PATH", "/nonexistent"};
  EXPECT_TRUE(ensure_audio_recorder_built(folder).error().starts_with("Failed to compile audio helper: "));
}

}  // namespace
}  // namespace shotharbor::platform::macos
