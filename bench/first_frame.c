/* Waits for a window's first frame with content and prints the moment it was
 * read (CLOCK_REALTIME, in milliseconds), polling the window's image every
 * millisecond. `convert x:` takes some 45 ms a read here, which blurs a first
 * paint of about a second by several percent; this reads a small region in
 * well under one.
 *
 *   bench_first_frame WINDOW-ID LEFT TOP FRACTION TIMEOUT-MS
 *
 * The region: from LEFT, TOP (pixels) to FRACTION of the window's width and
 * height. Content: more than 8 colours in it (an empty view, the window's
 * controls or the panel's border give fewer). Exits 1 at the time-out. */

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now_ms(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static int ignore_errors(Display *display, XErrorEvent *event) {
  (void)display;
  (void)event;
  return 0;
}

/* The distinct colours in the image, counted up to 9. */
static int colours(XImage *image) {
  unsigned long seen[9];
  int count = 0;
  for (int y = 0; y < image->height; y++) {
    for (int x = 0; x < image->width; x++) {
      unsigned long pixel = XGetPixel(image, x, y);
      int known = 0;
      for (int i = 0; i < count && !known; i++) known = seen[i] == pixel;
      if (known) continue;
      seen[count++] = pixel;
      if (count == 9) return count;
    }
  }
  return count;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s WINDOW-ID LEFT TOP FRACTION TIMEOUT-MS\n", argv[0]);
    return 2;
  }
  Window window = (Window)strtoul(argv[1], NULL, 0);
  int left = atoi(argv[2]);
  int top = atoi(argv[3]);
  double fraction = atof(argv[4]);
  double timeout = atof(argv[5]);
  Display *display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "no display\n");
    return 2;
  }
  /* A window unmapped or resized meanwhile fails a read: read again. */
  XSetErrorHandler(ignore_errors);
  double until = now_ms(CLOCK_MONOTONIC) + timeout;
  struct timespec pause = {0, 1000000};
  while (now_ms(CLOCK_MONOTONIC) < until) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
      int width = (int)(attributes.width * fraction) - left;
      int height = (int)(attributes.height * fraction) - top;
      /* The frame counts from when its read began. */
      double read = now_ms(CLOCK_REALTIME);
      XImage *image = width > 0 && height > 0 ? XGetImage(display, window, left, top, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap) : NULL;
      if (image != NULL) {
        int found = colours(image);
        XDestroyImage(image);
        if (found > 8) {
          printf("%.1f\n", read);
          return 0;
        }
      }
    }
    nanosleep(&pause, NULL);
  }
  return 1;
}
