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
// holds the page's thread for most of a second while it does. A program
// started hidden (as a login item) whose window is never shown pays none of
// that, and a page just shown answers first: it runs once the window is on
// screen and the page has nothing else to do. Answers the cancel, for a panel
// that goes before then.
const IDLE_WAIT_MS = 5000;
export function prepareMicrophoneOnceShown(): () => void {
  if (prepared || typeof document === "undefined") return () => {};
  let cancelIdle: (() => void) | null = null;
  const whenIdle = () => {
    document.removeEventListener("visibilitychange", onVisibility);
    if (typeof requestIdleCallback === "function") {
      const handle = requestIdleCallback(prepareMicrophone, { timeout: IDLE_WAIT_MS });
      cancelIdle = () => cancelIdleCallback(handle);
    } else {
      const timer = setTimeout(prepareMicrophone, 1000);
      cancelIdle = () => clearTimeout(timer);
    }
  };
  const onVisibility = () => {
    if (document.visibilityState === "visible") whenIdle();
  };
  if (document.visibilityState === "visible") whenIdle();
  else document.addEventListener("visibilitychange", onVisibility);
  return () => {
    document.removeEventListener("visibilitychange", onVisibility);
    cancelIdle?.();
  };
}
