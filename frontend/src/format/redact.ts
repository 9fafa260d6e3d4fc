// Texts the page sends out about failures go through the same redaction as
// log lines copied for the user: a home folder becomes "~", and what follows a
// credential marker is hidden, however often the marker appears.

const REDACTED = "[REDACTED]";
const WINDOW = 32;
const MARKERS = ["Bearer ", "api_key", "authorization", "apiKey"];
// The page is not told the home folder; user folders are recognised by form.
const HOME = /(?:\/home\/[^/\s"']+|\/root)(?=\/|\b|$)/g;

export const TELEMETRY_MESSAGE_LIMIT = 200;

const encoder = new TextEncoder();

// Cuts at most `limit` UTF-8 bytes from the start of `text`, never splitting a
// character (the window is counted in bytes, as on the desktop side).
function byteWindow(text: string, limit: number): number {
  let bytes = 0;
  let at = 0;
  for (const ch of text) {
    const size = encoder.encode(ch).length;
    if (bytes + size > limit) break;
    bytes += size;
    at += ch.length;
  }
  return at;
}

export function redactLine(line: string): string {
  let text = line.replace(HOME, "~");
  for (const marker of MARKERS) {
    const needle = marker.toLowerCase();
    let from = 0;
    while (from < text.length) {
      const at = text.toLowerCase().indexOf(needle, from);
      if (at < 0) break;
      const start = at + marker.length;
      if (start >= text.length) break;
      const end = start + byteWindow(text.slice(start), WINDOW);
      text = text.slice(0, start) + REDACTED + text.slice(end);
      from = start + REDACTED.length;
    }
  }
  return text;
}

// Redacted first, so a secret cut by the limit can't leak its first half.
export function telemetryMessage(text: string): string {
  return [...redactLine(text)].slice(0, TELEMETRY_MESSAGE_LIMIT).join("");
}
