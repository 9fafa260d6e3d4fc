// macOS form of text recognition: python3 runs the Vision script on an image
// file. Both files are written under new names (created exclusively, 0600)
// in the user's private temporary folder, so no other user can swap the
// script that runs, and both are deleted after the run.

#include "platform/text_recognition.hpp"

#include "platform/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace shotharbor::platform::macos {

namespace {

constexpr std::string_view VISION_SCRIPT =
    "import sys\n"
    "import Quartz\n"
    "import Vision\n"
    "from Foundation import NSURL\n"
    "\n"
    "def recognize(path):\n"
    "    image = Quartz.CIImage.imageWithContentsOfURL_(NSURL.fileURLWithPath_(path))\n"
    "    if image is None:\n"
    "        return ''\n"
    "    handler = Vision.VNImageRequestHandler.alloc().initWithCIImage_options_(image, None)\n"
    "    request = Vision.VNRecognizeTextRequest.alloc().init()\n"
    "    request.setRecognitionLevel_(Vision.VNRequestTextRecognitionLevelAccurate)\n"
    "    ok, _ = handler.performRequests_error_([request], None)\n"
    "    if not ok:\n"
    "        return ''\n"
    "    results = request.results()\n"
    "    if not results:\n"
    "        return ''\n"
    "    lines = []\n"
    "    for observation in results:\n"
    "        candidates = observation.topCandidates_(1)\n"
    "        if candidates:\n"
    "            lines.append(candidates[0].string())\n"
    "    return '\\n'.join(lines)\n"
    "\n"
    "if __name__ == '__main__' and len(sys.argv) > 1:\n"
    "    print(recognize(sys.argv[1]))\n";

// A file of ours with a new name made from `pattern` (its last `suffix`
// characters kept), holding `content`; deleted when this goes.
class OwnFile {
 public:
  OwnFile(const std::filesystem::path& folder, std::string_view pattern, int suffix, std::string_view content) {
    std::string name = (folder / pattern).string();
    const int fd = ::mkostemps(name.data(), suffix, O_CLOEXEC);
    if (fd < 0) {
      error_ = os_error_text(errno);
      return;
    }
    path_ = name;
    std::size_t written = 0;
    while (written < content.size()) {
      const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = os_error_text(errno);
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~OwnFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  OwnFile(const OwnFile&) = delete;
  OwnFile& operator=(const OwnFile&) = delete;

  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string error_;
};

}  // namespace

std::string_view vision_script() { return VISION_SCRIPT; }

ToolCall vision_script_call(const std::filesystem::path& script, const std::filesystem::path& image) {
  return {"python3", {script.string(), image.string()}};
}

std::expected<std::string, std::string> recognise_text(std::string_view image, const std::filesystem::path& folder) {
  OwnFile image_file(folder, "shotharbor-ocr-XXXXXX.png", 4, image);
  if (!image_file.error().empty()) return std::unexpected(image_file.error());
  OwnFile script_file(folder, "shotharbor-ocr-script-XXXXXX.py", 3, VISION_SCRIPT);
  if (!script_file.error().empty()) return std::unexpected(script_file.error());
  // The script itself answers an empty text for an image it cannot load; it
  // fails only when it cannot run (no PyObjC), which the caller is told.
  return recognition_output(run_process(vision_script_call(script_file.path(), image_file.path()),
                                        {.timeout = RECOGNITION_TIMEOUT, .max_output = RECOGNISED_TEXT_LIMIT}));
}

}  // namespace shotharbor::platform::macos
