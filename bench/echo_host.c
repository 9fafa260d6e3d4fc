/* The floor of the native host benchmark: the host's framing and nothing else.
 * Reads a 4-byte native-endian length and that many bytes of JSON from stdin
 * and writes the same frame back to stdout, until stdin ends. Buffered the way
 * a host must be to answer one request at a time: each reply is written
 * before the next request is read. */

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int read_exactly(int fd, char *into, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    into += n;
    size -= (size_t)n;
  }
  return 0;
}

static int write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

int main(void) {
  /* Browsers cap a message to the host at 4 GiB but send small ones; the
   * floor grows its buffer as needed. */
  size_t capacity = 4096;
  char *frame = malloc(capacity);
  if (frame == NULL) return 1;
  for (;;) {
    uint32_t length = 0;
    if (read_exactly(0, (char *)&length, 4) != 0) break;
    if (4 + (size_t)length > capacity) {
      capacity = 4 + (size_t)length;
      char *bigger = realloc(frame, capacity);
      if (bigger == NULL) return 1;
      frame = bigger;
    }
    memcpy(frame, &length, 4);
    if (read_exactly(0, frame + 4, length) != 0) break;
    if (write_all(1, frame, 4 + (size_t)length) != 0) break;
  }
  free(frame);
  return 0;
}
