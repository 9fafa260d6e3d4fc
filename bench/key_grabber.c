/* The floor of a shortcut's capture: a bare X client that grabs one key
 * combination on the root window (with the NumLock and CapsLock variants, as
 * the program does) and, on each press, starts the region tool the way the
 * program starts it (posix_spawn, stdin from /dev/null), with the same
 * arguments. Nothing else: no main loop of a toolkit, no web view.
 *
 *   bench_key_grabber OUTPUT-PATH MODIFIER... KEY
 *
 * Modifiers are Control, Shift, Alt (Mod1) or Super (Mod4); KEY an X keysym
 * name. Prints "ready" once the grab is in place; runs until stdin ends. */

#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

static unsigned modifier(const char *name) {
  if (strcmp(name, "Control") == 0) return ControlMask;
  if (strcmp(name, "Shift") == 0) return ShiftMask;
  if (strcmp(name, "Alt") == 0) return Mod1Mask;
  if (strcmp(name, "Super") == 0) return Mod4Mask;
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench_key_grabber OUTPUT-PATH MODIFIER... KEY\n");
    return 2;
  }
  Display *display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "bench_key_grabber: cannot open the display\n");
    return 1;
  }
  /* Children are not waited for one by one: the kernel reaps them. */
  signal(SIGCHLD, SIG_IGN);
  unsigned mods = 0;
  for (int i = 2; i < argc - 1; ++i) mods |= modifier(argv[i]);
  const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(argv[argc - 1]));
  const Window root = DefaultRootWindow(display);
  const unsigned locks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  for (int i = 0; i < 4; ++i) XGrabKey(display, code, mods | locks[i], root, True, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  printf("ready\n");
  fflush(stdout);

  char *tool[] = {"maim", "-s", "-u", argv[1], NULL};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  struct pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != KeyPress) continue;
      pid_t pid;
      if (posix_spawnp(&pid, tool[0], &actions, NULL, tool, environ) != 0) perror("bench_key_grabber: spawn");
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) {
      char buffer[64];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  XCloseDisplay(display);
  return 0;
}
