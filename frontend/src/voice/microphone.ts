// This WebKit looks for capture devices on the program's first microphone
// request, which then opens about half a second late (longer on a busy
// machine), and sets its encoder up on the first recorder's start: the first
// word of the first question was lost. Listing the devices does the search
// without opening the microphone, and a recorder started for a moment on a
// silent stream of the page's own sets the encoder up. Done once, when a view
// from which the user may soon speak is shown, the first press records at once.
let prepared = false;
export function prepareMicrophone(): void {
  if (prepared || listCaptureDevices() === null) return;
  prepared = true;
  const Context = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
  if (!Context || typeof MediaRecorder === "undefined") return;
  let context: AudioContext | null = null;
  try {
    context = new Context();
    const opened = context;
    const recorder = new MediaRecorder(opened.createMediaStreamDestination().stream);
    recorder.addEventListener("stop", () => void opened.close().catch(() => undefined));
    recorder.start();
    setTimeout(() => recorder.stop(), 200);
  } catch {
    // The first press sets the encoder up itself; the context is not kept.
    context?.close().catch(() => undefined);
  }
}

// The capture devices as last listed (listed afresh when `fresh`, after they
// changed); null where the page can't list them.
let listing: Promise<MediaDeviceInfo[]> | null = null;
export function listCaptureDevices(fresh = false): Promise<MediaDeviceInfo[]> | null {
  const devices = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
  if (typeof devices?.enumerateDevices !== "function") return null;
  if (fresh) listing = null;
  listing ??= devices.enumerateDevices().catch(() => {
    listing = null;
    return [];
  });
  return listing;
}

// The warm-up loads the media stack into the page's process (some 16 MiB) and
// holds the page's thread for most of a second while it does (the device
// search alone, here about 0.6 s). A program started hidden (as a login item)
// whose window is never shown pays none of that; the start, when the page
// reads what it shows and the user makes the first clicks, is never held; and
// a click does not wait behind it: it runs once the window has been on screen
// for a second, the page has run past its first seconds and the user has left
// it alone for a second (a pointer moving over it is often on its way to a
// click). Answers the cancel, for a panel that goes before then.
export const WARM_UP_NOT_BEFORE_MS = 6000;
const QUIET_MS = 1000;
const INPUT_EVENTS = ["pointerdown", "pointermove", "keydown", "wheel"] as const;
export function prepareMicrophoneOnceShown(): () => void {
  if (prepared || typeof document === "undefined") return () => {};
  let timer: ReturnType<typeof setTimeout> | null = null;
  let lastInput = -Infinity;
  const onInput = () => {
    lastInput = performance.now();
  };
  const stop = () => {
    document.removeEventListener("visibilitychange", onVisibility);
    for (const event of INPUT_EVENTS) window.removeEventListener(event, onInput, true);
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const whenQuiet = () => {
    const now = performance.now();
    const wait = Math.max(WARM_UP_NOT_BEFORE_MS - now, lastInput + QUIET_MS - now);
    if (wait > 0) {
      timer = setTimeout(whenQuiet, wait);
      return;
    }
    stop();
    prepareMicrophone();
  };
  const onVisibility = () => {
    if (document.visibilityState !== "visible" || timer !== null) return;
    document.removeEventListener("visibilitychange", onVisibility);
    timer = setTimeout(whenQuiet, QUIET_MS);
  };
  for (const event of INPUT_EVENTS) window.addEventListener(event, onInput, { capture: true, passive: true });
  if (document.visibilityState === "visible") onVisibility();
  else document.addEventListener("visibilitychange", onVisibility);
  return stop;
}
