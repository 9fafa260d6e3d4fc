#include "platform/screen_recorder.hpp"

namespace shotharbor::platform {

std::vector<std::string> recording_encoder_args(bool with_audio, const std::string& output) {
  std::vector<std::string> args{"-c:v", "libx264", "-preset", "ultrafast", "-crf", "28"};
  if (with_audio) args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k"});
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-movflags", "+faststart", output});
  return args;
}

}  // namespace shotharbor::platform
