// shotharbor-native-host: the program a browser starts for the extension's
// native-messaging port. Requests arrive framed on standard input, replies
// leave framed on standard output; it always exits with code 0.

#include "app_path.hpp"
#include "framing.hpp"
#include "request_loop.hpp"
#include "send_to_app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

int main() {
  using namespace shotharbor::native_host;

  // A browser that closed the port makes our next write fail with EPIPE,
  // which ends the loop; the signal would kill us mid-reply instead.
  ::signal(SIGPIPE, SIG_IGN);
  // A parent that ignores SIGCHLD hands that on to us, and then our children
  // are reaped before we learn how they ended.
  ::signal(SIGCHLD, SIG_DFL);
  // A closed standard stream would let a pipe of ours take its number and
  // reach the desktop program under the wrong name.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  }

  const HostServices services{
      .app_installed =
          [] {
            const auto app = get_app_path();
            return app && is_runnable_file(*app);
          },
      .send_to_app =
          [](const AppRequest& request) { return send_to_app(request, {.find_app = [] { return get_app_path(); }}); },
      .report =
          [](const std::string& line) {
            FdSink err(STDERR_FILENO);
            (void)err.write_all(line);
          },
  };
  FdSource in(STDIN_FILENO);
  FdSink out(STDOUT_FILENO);
  run_request_loop(in, out, services);
  return 0;
}
