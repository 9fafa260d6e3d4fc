/* Put first on PATH under a tool's name (e.g. as maim): writes one byte to
 * the FIFO named by BENCH_TOOL_FIFO, so a benchmark learns of the tool's
 * start without watching for it, then becomes the real tool named by
 * BENCH_REAL_TOOL with the same arguments. */

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
  (void)argc;
  const char *fifo = getenv("BENCH_TOOL_FIFO");
  const char *real = getenv("BENCH_REAL_TOOL");
  if (fifo == NULL || real == NULL) {
    fprintf(stderr, "tool_started: BENCH_TOOL_FIFO and BENCH_REAL_TOOL must be set\n");
    return 127;
  }
  /* Non-blocking: with no reader the benchmark is not listening, and the
   * tool still runs. */
  const int fd = open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    const char byte = 's';
    if (write(fd, &byte, 1) != 1) perror("tool_started: write");
    close(fd);
  }
  argv[0] = (char *)real;
  execv(real, argv);
  perror("tool_started: exec");
  return 127;
}
