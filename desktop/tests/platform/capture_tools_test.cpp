// The macOS forms of the capture tools, run here with fake executables first
// on PATH, and the Linux clipboard's answer parsing.

#include "platform/clipboard.hpp"
#include "platform/process.hpp"
#include "platform/text_recognition.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace shotharbor::platform {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// Reads the whole file without newline translation. A file that cannot be opened gives an empty
// string, so a missing one shows up as a failed comparison in the caller.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MacosRecognition, RunsTheScriptFromNewPrivateFilesAndDeletesThem) {
  TempDir bin;
  // Kept apart from the folder of the fake tools, so that finding it empty at the end proves that
  // the recogniser removed its own files.
  TempDir folder;
  const auto seen = bin.path() / "seen";
  // The fake keeps what it was given: both paths, the script, the image.
  bin.script("python3", "echo \"$1\" > '" + seen.string() + "'; echo \"$2\" >> '" + seen.string() + "'; cat \"$1\" > '" +
                            (bin.path() / "script").string() + "'; cat \"$2\" > '" + (bin.path() / "image").string() +
                            "'; printf 'first line\\nsecond line\\n'");
  // The fake's folder comes first so that its python3 wins; the system folders stay because the
  // fake itself calls cat.
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  auto text = macos::recognise_text("image bytes", folder.path());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "first line\nsecond line\n");
  const std::string args = read_file(seen);
  // The record is two lines, the script's path and then the image's. The length leaves out both
  // newlines: for "/a\n/b\n" the size is 6 and the first newline is at 2, so 6 - 2 - 2 = 2
  // characters, "/b", remain.
  const auto newline = args.find('\n');
  const std::filesystem::path script = args.substr(0, newline);
  const std::filesystem::path image = args.substr(newline + 1, args.size() - newline - 2);
  EXPECT_EQ(script.parent_path(), folder.path());
  EXPECT_TRUE(script.filename().string().starts_with("shotharbor-ocr-script-"));
  EXPECT_EQ(script.extension(), ".py");
  // The script's name starts with this prefix too, so it is the extension that tells the two files
  // apart.
  EXPECT_TRUE(image.filename().string().starts_with("shotharbor-ocr-"));
  EXPECT_EQ(image.extension(), ".png");
  // Compared through the fake's copies, because the originals are gone once the call has returned.
  EXPECT_EQ(read_file(bin.path() / "script"), std::string(macos::vision_script()));
  EXPECT_EQ(read_file(bin.path() / "image"), "image bytes");
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

  // A script that cannot run fails with what it said; no python3 is the
  // start error.
  bin.script("python3", "echo \"ModuleNotFoundError: No module named 'Vision'\" >&2; exit 1");
  auto failing = macos::recognise_text("x", folder.path());
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "Text recognition failed: ModuleNotFoundError: No module named 'Vision'");
  // This PATH names a folder that does not exist and leaves out the system folders, where a real
  // python3 could be found. The start then fails with error 2.
  ScopedEnv no_python("PATH", bin.path().string() + "/none");
  auto missing = macos::recognise_text("x", folder.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // Covers both failures above: the files are removed as well when the script fails or never
  // starts.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// Stand-ins for the PyObjC bridges the recognition script uses, driven by a
// scene in the image file: "none" loads no image; otherwise a JSON object
// {"ok": whether the request succeeds, "results": [[candidate strings] per
// observation] or null}. The recognition level set is written to stderr.
constexpr std::string_view FAKE_BRIDGES[][2] = {
    {"Foundation.py", "class NSURL:\n"
                      "    @staticmethod\n"
                      "    def fileURLWithPath_(path):\n"
                      "        return ('file-url', path)\n"},
    {"Quartz.py", "import json\n"
                  "class CIImage:\n"
                  "    @staticmethod\n"
                  "    def imageWithContentsOfURL_(url):\n"
                  "        assert url[0] == 'file-url'\n"
                  "        text = open(url[1]).read()\n"
                  "        return None if text == 'none' else json.loads(text)\n"},
    {"Vision.py", "import sys\n"
                  "VNRequestTextRecognitionLevelAccurate = 'accurate'\n"
                  "VNRequestTextRecognitionLevelFast = 'fast'\n"
                  "class Candidate:\n"
                  "    def __init__(self, text): self.text = text\n"
                  "    def string(self): return self.text\n"
                  "class Observation:\n"
                  "    def __init__(self, texts): self.texts = texts\n"
                  "    def topCandidates_(self, count):\n"
                  "        return [Candidate(t) for t in self.texts[:count]]\n"
                  "class VNRecognizeTextRequest:\n"
                  "    @classmethod\n"
                  "    def alloc(cls): return cls()\n"
                  "    def init(self):\n"
                  "        self.found = None\n"
                  "        return self\n"
                  "    def setRecognitionLevel_(self, level): sys.stderr.write('level ' + level + '\\n')\n"
                  "    def results(self): return self.found\n"
                  "class VNImageRequestHandler:\n"
                  "    @classmethod\n"
                  "    def alloc(cls): return cls()\n"
                  "    def initWithCIImage_options_(self, image, options):\n"
                  "        assert options is None\n"
                  "        self.scene = image\n"
                  "        return self\n"
                  "    def performRequests_error_(self, requests, error):\n"
                  "        results = self.scene['results']\n"
                  "        for request in requests:\n"
                  "            request.found = None if results is None else [Observation(r) for r in results]\n"
                  "        return self.scene['ok'], None\n"},
};

TEST(MacosRecognition, TheScriptAnswersTheTopCandidateOfEachObservation) {
  // Unlike the test above, this one runs the real interpreter, and its absence is a failure rather
  // than a skip.
  if (!find_program("python3")) GTEST_FAIL() << "python3 is needed to run the recognition script";
  TempDir bridges;
  // Each text is saved under its module's file name, so the script's imports resolve to these
  // files through PYTHONPATH, on a machine without the real bridges too.
  for (const auto& [name, text] : FAKE_BRIDGES) std::ofstream(bridges.path() / name) << text;
  std::ofstream(bridges.path() / "recognise.py") << macos::vision_script();
  ScopedEnv python_path("PYTHONPATH", bridges.path().string());
  struct Case {
    const char* scene;
    const char* printed;
  };
  // Every scene without text prints a bare newline, including the failed request, whose results
  // are set but must not be shown. In the last scene only the first candidate of an observation is
  // printed, so "Harbour lights" is dropped, and the observation with no candidates leaves no
  // blank line.
  const Case cases[] = {
      {"none", "\n"},
      {R"({"ok": false, "results": [["hidden"]]})", "\n"},
      {R"({"ok": true, "results": null})", "\n"},
      {R"({"ok": true, "results": []})", "\n"},
      {R"({"ok": true, "results": [["Harbor lights", "Harbour lights"], [], ["Total: 42"]]})",
       "Harbor lights\nTotal: 42\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scene);
    // The same image file is rewritten for each scene, so it must be closed before the script
    // starts; the temporary stream sees to that at the end of the statement.
    std::ofstream(bridges.path() / "image.png", std::ios::trunc) << c.scene;
    auto run = run_process({"python3", {(bridges.path() / "recognise.py").string(), (bridges.path() / "image.png").string()}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success()) << run->stderr_data;
    EXPECT_EQ(run->stdout_data, c.printed);
    // The fake writes this line when the level is set, so it proves that the accurate level was
    // asked for, once. The scene without an image is left out of this check.
    if (std::string_view(c.scene) != "none") EXPECT_EQ(run->stderr_data, "level accurate\n");
  }
  // Without an argument it prints nothing.
  auto bare = run_process({"python3", {(bridges.path() / "recognise.py").string()}});
  ASSERT_TRUE(bare) << bare.error();
  // A missing argument still counts as success, and unlike an image without text it prints not
  // even a newline.
  EXPECT_TRUE(bare->success()) << bare->stderr_data;
  EXPECT_EQ(bare->stdout_data, "");
}

TEST(MacosClipboard, ToolCalls) {
  EXPECT_EQ(macos::pbpaste_call(), (ToolCall{"pbpaste", {}}));
  EXPECT_EQ(macos::clipboard_info_call(), (ToolCall{"osascript", {"-e", "clipboard info for (clipboard info)"}}));
  // Only the program and the -c switch are pinned down here; the inline Python that follows is
  // left free to change.
  EXPECT_EQ(macos::clipboard_image_call().program, "python3");
  EXPECT_EQ(macos::clipboard_image_call().args.at(0), "-c");
  // The answer names formats either as a class code in guillemets or in words, and both forms have
  // to be recognised. A clipboard with only a string has no image.
  EXPECT_TRUE(macos::clipboard_info_has_image("{{\u00abclass PNGf\u00bb, 1234}}"));
  EXPECT_TRUE(macos::clipboard_info_has_image("{{TIFF picture, 99}}"));
  EXPECT_FALSE(macos::clipboard_info_has_image("{{string, 5}}"));
}

TEST(LinuxClipboard, AnImageGetsLongerThanATextAndAFloodIsNoImage) {
  TempDir bin;
  // A real PNG, so that the answer can be checked byte for byte against what the fake xclip hands
  // over.
  const std::string png = (std::filesystem::path(SHOTHARBOR_TESTS_DIR) / "capture" / "fixtures" / "three_lines.png").string();
  // A large image takes its owner a while to hand over: longer than the
  // text poll's bound, well within an image's.
  bin.script("xclip", "case \"$*\" in *TARGETS*) echo image/png;; *image/png*) sleep 1.5; cat '" + png + "';; esac");
  // The fake needs sleep and cat from the system folders. It answers by the target among its
  // arguments: the list of targets first, then the image.
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  auto image = read_clipboard_png();
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, read_file(png));
  // One that never ends is no image, and is ended.
  bin.script("xclip", "case \"$*\" in *TARGETS*) echo image/png;; *image/png*) cat /dev/zero;; esac");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_clipboard_png());
  // The endless output may be stopped by its size or by the time limit. The test accepts either,
  // as long as the call is back within the image limit plus 2 s of slack.
  EXPECT_LT(std::chrono::steady_clock::now() - started, CLIPBOARD_IMAGE_READ_TIMEOUT + std::chrono::seconds(2));
}

TEST(LinuxRecognition, TextPastTheBoundEndsTheTool) {
  TempDir bin;
  // It takes in the whole image before it starts to flood, so the run cannot fail earlier on
  // unread input and the error is about the output alone.
  bin.script("tesseract", "cat > /dev/null; cat /dev/zero");
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  auto text = recognise_text("image bytes");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), TOO_MUCH_TEXT);
}

// How a recogniser's run ends decides what the caller is told: only a
// clean exit gives text.
TEST(Recognition, ARunThatDidNotEndWellIsAnError) {
  using Result = std::expected<std::string, std::string>;
  // Builds a finished run from its exit code or signal. Standard output always holds "words\n", so
  // the failing cases also prove that text from a bad run is not passed on.
  auto ended = [](std::optional<int> code, std::optional<int> signal, std::string err = {}) {
    ProcessResult run;
    run.exit_code = code;
    run.signal = signal;
    run.stdout_data = "words\n";
    run.stderr_data = std::move(err);
    return run;
  };
  // A run that was cut short also carries a signal, here 15, and 9 for the flooded one. The flag
  // has to win over it, or the caller would read "ended by signal 15" instead of the real cause.
  ProcessResult timed_out = ended(std::nullopt, 15);
  timed_out.timed_out = true;
  ProcessResult flooded = ended(std::nullopt, 9);
  flooded.output_exceeded = true;
  // The run is either a process result or the error of a process that never started, which is
  // handed on unchanged.
  struct Case {
    const char* name;
    std::expected<ProcessResult, std::string> run;
    Result expected;
  };
  // Notes on standard error do not spoil a clean exit. For a failed run they become the reason:
  // line breaks and runs of spaces shrink to single spaces, and long text is cut, so 1000 letters
  // become 300 and an ellipsis. With nothing said, the exit status or the signal is named instead.
  const Case cases[] = {
      {"clean", ended(0, std::nullopt, "Estimating resolution as 300\n"), Result("words\n")},
      {"not started", std::unexpected("No such file or directory (os error 2)"),
       std::unexpected("No such file or directory (os error 2)")},
      {"timed out", timed_out, std::unexpected(RECOGNITION_STUCK)},
      {"flooded", flooded, std::unexpected(TOO_MUCH_TEXT)},
      {"said why", ended(1, std::nullopt, "\n  Error in pixReadMem \n\nError during processing.\n"),
       std::unexpected("Text recognition failed: Error in pixReadMem Error during processing.")},
      {"said pages", ended(1, std::nullopt, std::string(1000, 'e')),
       std::unexpected("Text recognition failed: " + std::string(300, 'e') + "…")},
      {"silent", ended(2, std::nullopt), std::unexpected("Text recognition failed: exit status 2")},
      {"signalled", ended(std::nullopt, 11), std::unexpected("Text recognition failed: ended by signal 11")},
  };
  for (const auto& c : cases) EXPECT_EQ(recognition_output(c.run), c.expected) << c.name;
}

TEST(LinuxClipboard, TargetsAndTheImageToRead) {
  // The carriage return after image/bmp and the empty last line must not survive, or a target
  // would fail to match its name.
  const auto targets = linux_form::parse_targets("TIMESTAMP\nTARGETS\nimage/bmp\r\nimage/png\n\n");
  EXPECT_EQ(targets, (std::vector<std::string>{"TIMESTAMP", "TARGETS", "image/bmp", "image/png"}));
  // PNG is chosen although BMP stands before it in the list. Without a PNG another image type will
  // do, and a clipboard holding only text types gives no target.
  EXPECT_EQ(linux_form::image_target(targets), "image/png");
  EXPECT_EQ(linux_form::image_target({"UTF8_STRING", "image/jpeg", "image/bmp"}), "image/jpeg");
  EXPECT_EQ(linux_form::image_target({"UTF8_STRING", "STRING"}), std::nullopt);
  // The target is passed through as the last argument, so the same call serves to list the targets
  // and to read one of them.
  EXPECT_EQ(linux_form::xclip_read_call("TARGETS"),
            (ToolCall{"xclip", {"-selection", "clipboard", "-o", "-t", "TARGETS"}}));
}

}  // namespace
}  // namespace shotharbor::platform
