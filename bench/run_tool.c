/* Runs a tool the way the program runs its capture tools, to time it beside
 * the program: started by vfork and exec (our memory borrowed, not copied),
 * stdin from /dev/null, stdout and stderr read through pipes to their end,
 * then waited for, then the file it wrote read whole into memory.
 *
 *   bench_run_tool PROGRAM [ARG...]
 *
 * Reads one file path a line from stdin, runs PROGRAM ARG... PATH for each,
 * and answers "<ms> <bytes of PATH>" (or "failed <status>"). */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* Runs argv to its end, its output drained; answers its wait status or -1. */
static int run(char **argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = vfork();
  if (pid == 0) {
    dup2(null_fd, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execvp(argv[0], argv);
    _exit(127);
  }
  close(null_fd);
  close(out[1]);
  close(err[1]);
  if (pid < 0) return -1;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buffer[4096];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (read(fds[i].fd, buffer, sizeof buffer) <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

static long read_whole(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    close(fd);
    return -1;
  }
  char *data = malloc((size_t)info.st_size + 1);
  long total = 0;
  ssize_t n;
  while (data != NULL && (n = read(fd, data + total, (size_t)info.st_size + 1 - (size_t)total)) > 0) total += n;
  free(data);
  close(fd);
  return total;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bench_run_tool PROGRAM [ARG...]\n");
    return 2;
  }
  char **call = calloc((size_t)argc + 1, sizeof *call);
  if (call == NULL) return 1;
  for (int i = 1; i < argc; ++i) call[i - 1] = argv[i];
  char line[4096];
  while (fgets(line, sizeof line, stdin) != NULL) {
    line[strcspn(line, "\n")] = '\0';
    call[argc - 1] = line;
    const double started = now_ms();
    const int status = run(call);
    const long bytes = status == 0 ? read_whole(line) : -1;
    const double elapsed = now_ms() - started;
    if (status == 0 && bytes >= 0) {
      printf("%.3f %ld\n", elapsed, bytes);
    } else {
      printf("failed %d\n", status);
    }
    fflush(stdout);
  }
  free(call);
  return 0;
}
