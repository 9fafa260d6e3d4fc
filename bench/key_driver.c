/* Presses keys through XTest from one long-lived X client, so no process
 * start sits between a press and what it sets off; the floor and the driver
 * of the key-press figures in integration-bench.mjs.
 *
 *   bench_key_driver [FIFO]
 *
 * Reads commands from stdin, one a line, and answers each on stdout:
 *   press KEY...    presses the keys in order and lets them go in reverse,
 *                   then waits until the server has taken them (XSync);
 *                   answers "done <ms>".
 *   hold KEY...     the same, with the keys held down for 100 ms first (the
 *                   region tool polls the keyboard's state to learn of a
 *                   cancel, and does not see a press let go at once).
 *   capture KEY...  as press, then waits (up to 5 s, asleep in poll) for a
 *                   byte on FIFO, written by the tool the press starts;
 *                   answers "started <ms>" from before the press, or
 *                   "timeout".
 * Key names are X keysym names (Control_L, F9, r). */

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void press(Display *display, char *keys, int hold_ms) {
  KeyCode codes[16];
  int count = 0;
  for (char *name = strtok(keys, " \t\n"); name != NULL && count < 16; name = strtok(NULL, " \t\n")) {
    const KeySym sym = XStringToKeysym(name);
    if (sym == NoSymbol) continue;
    codes[count++] = XKeysymToKeycode(display, sym);
  }
  for (int i = 0; i < count; ++i) XTestFakeKeyEvent(display, codes[i], True, CurrentTime);
  if (hold_ms > 0) {
    XSync(display, False);
    usleep((useconds_t)hold_ms * 1000);
  }
  for (int i = count - 1; i >= 0; --i) XTestFakeKeyEvent(display, codes[i], False, CurrentTime);
  XSync(display, False);
}

int main(int argc, char **argv) {
  Display *display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "bench_key_driver: cannot open the display\n");
    return 1;
  }
  /* Opened for reading and writing, so the FIFO never reads as ended
   * between two tools, and opening does not wait for a writer. */
  const int fifo = argc > 1 ? open(argv[1], O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
  if (argc > 1 && fifo < 0) {
    perror("bench_key_driver: open the FIFO");
    return 1;
  }
  char line[512];
  while (fgets(line, sizeof line, stdin) != NULL) {
    const int capture = strncmp(line, "capture ", 8) == 0;
    const int hold = strncmp(line, "hold ", 5) == 0;
    if (!capture && !hold && strncmp(line, "press ", 6) != 0) {
      printf("error unknown command\n");
      fflush(stdout);
      continue;
    }
    if (capture && fifo < 0) {
      printf("error no FIFO given\n");
      fflush(stdout);
      continue;
    }
    if (capture) {
      char stale[64];
      while (read(fifo, stale, sizeof stale) > 0) {
      }
    }
    const double started = now_ms();
    press(display, line + (capture ? 8 : hold ? 5 : 6), hold ? 100 : 0);
    if (!capture) {
      printf("done %.3f\n", now_ms() - started);
    } else {
      struct pollfd wait = {fifo, POLLIN, 0};
      char byte;
      if (poll(&wait, 1, 5000) == 1 && read(fifo, &byte, 1) == 1) {
        printf("started %.3f\n", now_ms() - started);
      } else {
        printf("timeout\n");
      }
    }
    fflush(stdout);
  }
  XCloseDisplay(display);
  return 0;
}
