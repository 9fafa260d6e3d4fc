// This WebKit looks for capture devices on the program's first microphone
// request, which then opens about half a second late (longer on a busy
// machine), and sets its encoder up on the first recorder's start: the first
// word of the first question was lost. Listing the devices does the search
// without opening the microphone, and a recorder started for a moment on a
// silent stream of the page's own sets the encoder up. Done once, when a view
// from which the user may soon speak is shown, the first press records at once.
let prepared = false;
export function prepareMicrophone(): void {
  if (prepared || typeof navigator === "undefined" || typeof navigator.mediaDevices?.enumerateDevices !== "function") return;
  prepared = true;
  navigator.mediaDevices.enumerateDevices().catch(() => undefined);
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
