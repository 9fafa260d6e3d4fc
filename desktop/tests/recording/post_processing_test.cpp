// A screen recording's post-processing with the real ffmpeg on real clips:
// the web-playback copy and the mark, and each of their fallbacks. The ffmpeg
// the code is given is a wrapper that logs every run and, like a broken
// ffmpeg, fails the runs whose arguments hold a chosen text.

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "recording/recording_finalize.hpp"
#include "recording/watermark.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace shotharbor::recording {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// The kinds of clip a recorder leaves.
enum class Clip { Mp4, Mp4WithSound, QuickTimeRle, QuickTimeRleWithSound };

class PostProcessing : public testing::Test {
 protected:
  void SetUp() override {
    const auto real = platform::find_program("ffmpeg");
    ASSERT_TRUE(real) << "the real ffmpeg is needed";
    real_ffmpeg_ = real->string();
  }

  // A one-second clip of 64 x 48 pixels made by the real ffmpeg.
  std::string clip(Clip kind) {
    const bool mov = kind == Clip::QuickTimeRle || kind == Clip::QuickTimeRleWithSound;
    const bool sound = kind == Clip::Mp4WithSound || kind == Clip::QuickTimeRleWithSound;
    const std::string path = (folder.path() / (mov ? "rec.mov" : "rec.mp4")).string();
    std::vector<std::string> args{"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10"};
    if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000"});
    args.insert(args.end(), {"-t", "1", "-c:v", mov ? "qtrle" : "libx264"});
    if (sound) args.insert(args.end(), {"-c:a", mov ? "pcm_s16le" : "aac"});
    args.push_back(path);
    auto made = platform::run_process({real_ffmpeg_, args});
    EXPECT_TRUE(made && made->success()) << (made ? made->stderr_data : made.error());
    return path;
  }

  // The ffmpeg to hand the code: exits 1 for a run whose arguments hold
  // `fail_when` (never when empty), else runs the real one.
  std::string ffmpeg(const std::string& fail_when = "") {
    tools.script("ffmpeg", "echo \"$*\" >> \"$0.log\"\n" +
                               (fail_when.empty() ? std::string() : "case \" $* \" in *\" " + fail_when + " \"*) exit 1;; esac\n") +
                               "exec '" + real_ffmpeg_ + "' \"$@\"");
    return (tools.path() / "ffmpeg").string();
  }

  // The argument lists of the runs so far, one line each.
  std::vector<std::string> runs() const {
    std::ifstream in(tools.path() / "ffmpeg.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::set<std::string> files_left() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) names.insert(entry.path().filename().string());
    return names;
  }

  // The streams' codecs, as the real ffprobe reads them.
  std::string codecs_of(const std::string& path) const {
    auto probe = platform::run_process(
        {"ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path}});
    return probe && probe->success() ? probe->stdout_data : "unreadable";
  }

  // Watermark images of ours left in the private temporary folder.
  std::vector<std::string> images_left() const {
    std::vector<std::string> names;
    auto temp = platform::paths::temp_dir();
    std::error_code ignored;
    if (!temp) return names;
    for (const auto& entry : fs::directory_iterator(*temp, ignored)) {
      if (entry.path().filename().string().starts_with("shotharbor-watermark")) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  TempDir folder;
  TempDir tools;
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

 private:
  std::string real_ffmpeg_;
};

bool holds(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

// A copy is written beside its final path under a partial name first.
std::string partial_of(const std::string& path) {
  const fs::path final_path(path);
  return (final_path.parent_path() / ("shotharbor-partial-" + final_path.filename().string())).string();
}

TEST_F(PostProcessing, AMissingRecordingRunsNothing) {
  EXPECT_EQ(remux_recording_for_web_playback(ffmpeg(), (folder.path() / "gone.mov").string()),
            std::unexpected(std::string("Recording file is missing")));
  EXPECT_TRUE(runs().empty());
}

TEST_F(PostProcessing, AnMp4IsCopiedWithoutEncoding) {
  const std::string input = clip(Clip::Mp4WithSound);
  const auto web = remux_recording_for_web_playback(ffmpeg(), input);
  ASSERT_TRUE(web) << web.error();
  EXPECT_EQ(*web, (folder.path() / "rec-web.mp4").string());
  EXPECT_EQ(files_left(), std::set<std::string>{"rec-web.mp4"});
  EXPECT_EQ(codecs_of(*web), "h264\naac\n");
  const auto seen = runs();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(holds(seen[0], " -c copy -movflags +faststart ")) << seen[0];
  EXPECT_TRUE(holds(seen[1], " -f null -")) << seen[1];
}

TEST_F(PostProcessing, WhatCannotBeCopiedIsEncodedWithItsSoundOrWithout) {
  for (const auto& [kind, sound_args, codecs] :
       {std::tuple{Clip::QuickTimeRleWithSound, " -c:a aac -b:a 160k ", "h264\naac\n"},
        std::tuple{Clip::QuickTimeRle, " -an ", "h264\n"}}) {
    SCOPED_TRACE(codecs);
    fs::remove(tools.path() / "ffmpeg.log");
    const std::string input = clip(kind);
    const auto web = remux_recording_for_web_playback(ffmpeg(), input);
    ASSERT_TRUE(web) << web.error();
    EXPECT_EQ(files_left(), std::set<std::string>{"rec-web.mp4"});
    EXPECT_EQ(codecs_of(*web), codecs);
    // The copy, the sound probe, the encode, the check.
    const auto seen = runs();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(holds(seen[0], " -c copy ")) << seen[0];
    EXPECT_EQ(seen[1], "-hide_banner -i " + input);
    // Written under its partial name and renamed once checked.
    EXPECT_TRUE(holds(seen[2], " -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p" + std::string(sound_args) +
                                   "-movflags +faststart " + partial_of(*web)))
        << seen[2];
    EXPECT_TRUE(holds(seen[3], " -f null -")) << seen[3];
    fs::remove(*web);
  }
}

TEST_F(PostProcessing, AFailedEncodeOrCheckLeavesOnlyTheRecording) {
  struct Case {
    Clip kind;
    const char* failing;
    const char* error;
  };
  const Case cases[] = {
      {Clip::QuickTimeRle, "libx264", "Recording could not be prepared for playback. Try again or reinstall ffmpeg."},
      {Clip::Mp4, "null", "Recording file is corrupt or incomplete. Record again with a longer clip."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    const std::string input = clip(c.kind);
    EXPECT_EQ(remux_recording_for_web_playback(ffmpeg(c.failing), input), std::unexpected(std::string(c.error)));
    EXPECT_EQ(files_left(), std::set<std::string>{fs::path(input).filename().string()});
    fs::remove(input);
  }
}

TEST_F(PostProcessing, TheMarkReplacesTheRecordingAndKeepsItsSound) {
  for (const auto& [kind, sound_args, codecs] :
       {std::tuple{Clip::Mp4WithSound, " -codec:a copy ", "h264\naac\n"}, std::tuple{Clip::Mp4, " -an ", "h264\n"}}) {
    SCOPED_TRACE(codecs);
    fs::remove(tools.path() / "ffmpeg.log");
    const std::string input = clip(kind);
    const auto marked = apply_watermark(ffmpeg(), input);
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, (folder.path() / "rec-wm.mp4").string());
    EXPECT_EQ(files_left(), std::set<std::string>{"rec-wm.mp4"});
    EXPECT_EQ(codecs_of(*marked), codecs);
    const auto seen = runs();
    ASSERT_EQ(seen.size(), 3u);  // the sound probe, the mark, the check
    EXPECT_TRUE(holds(seen[1], std::string(WATERMARK_FILTER) + " ")) << seen[1];
    EXPECT_TRUE(holds(seen[1], std::string(sound_args) + partial_of(*marked))) << seen[1];
    EXPECT_TRUE(images_left().empty());
    fs::remove(*marked);
  }
}

TEST_F(PostProcessing, AFailedMarkOrCheckUploadsTheRecordingUnmarked) {
  for (const char* failing : {"-filter_complex", "null"}) {
    SCOPED_TRACE(failing);
    const std::string input = clip(Clip::Mp4);
    EXPECT_EQ(apply_watermark(ffmpeg(failing), input), input);
    EXPECT_EQ(files_left(), std::set<std::string>{"rec.mp4"});
    EXPECT_TRUE(images_left().empty());
  }
}

}  // namespace
}  // namespace shotharbor::recording
