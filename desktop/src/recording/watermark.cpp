/*
 * Burns a small image into a video by running ffmpeg over it. The image is written to a temporary
 * file, ffmpeg renders to a partial path, and the input is deleted after the marked copy is
 * reported as written. The returned path is therefore the file to go on with, marked or not.
 */
#include "recording/watermark.hpp"

#include "capture/temp_image.hpp"
#include "platform/process.hpp"
#include "recording/recording_finalize.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace shotharbor::recording {

namespace fs = std::filesystem;

std::vector<std::string> watermark_args(const std::string& input, const std::string& image, bool has_audio,
                                        const std::string& output) {
  // The recording must stay the first input and the image the second, as the filter names them
  // [0:v] and [1:v]. On a 1920 x 1080 video the 40 x 40 mark lands at x = 1920 - 40 - 20 = 1860
  // and y = 1020.
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error",   "-y",       "-i",   input,
                                "-i",           image,       "-filter_complex", std::string(WATERMARK_FILTER),
                                "-c:v",         "libx264",   "-preset", "veryfast", "-crf", "23",
                                "-pix_fmt",     "yuv420p",   "-movflags", "+faststart"};
  if (has_audio) {
    args.insert(args.end(), {"-codec:a", "copy"});
  } else {
    args.push_back("-an");
  }
  args.push_back(output);
  return args;
}

namespace {

std::expected<void, std::string> write_image(const fs::path& path) {
  // There is no O_CREAT, so the file must exist already.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(platform::os_error_text(errno));
  const std::string_view bytes = logo_png();
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from `done` until the whole image
  // is out.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may change errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(platform::os_error_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

std::expected<std::string, std::string> apply_watermark(const std::string& ffmpeg, const std::string& input,
                                                        const PostWaits& waits) {
  // A new name per run: two stops that overlap must not share the image.
  auto image = capture::TempImage::create("shotharbor-watermark-");
  if (!image) return std::unexpected("Failed to write watermark: " + image.error());
  if (auto written = write_image(image->path()); !written) {
    return std::unexpected("Failed to write watermark: " + written.error());
  }
  const fs::path output = sibling_mp4(input, "-wm");
  const bool has_audio = media_has_audio_stream(ffmpeg, input);
  std::error_code ignored;
  // Clears a marked copy left under this name by an earlier run.
  fs::remove(output, ignored);
  // The image goes when `image` does, whatever the run did.
  const auto marked = write_verified_copy(
      ffmpeg, watermark_args(input, image->path().string(), has_audio, partial_path(output).string()), output, waits);
  if (marked != CopyEnd::Written) return input;
  fs::remove(input, ignored);
  return output.string();
}

}  // namespace shotharbor::recording
