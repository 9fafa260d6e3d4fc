// The microphone and the platform recorder on it: opening, starting,
// stopping and closing them, and turning the platform's errors into texts.

export const TIMESLICE_MS = 200;
export const FALLBACK_MIME = "audio/webm";
const MIME_PREFERENCE = ["audio/webm;codecs=opus", "audio/webm", "audio/mp4", "audio/mp4;codecs=mp4a.40.2"];
// Without a sample rate this WebKit hands the recorder a track that records
// nothing from a real sound server.
const MICROPHONE: MediaStreamConstraints = { audio: { sampleRate: 48_000 } };

export function preferredMimeType(): string | undefined {
  if (typeof MediaRecorder === "undefined" || typeof MediaRecorder.isTypeSupported !== "function") return undefined;
  return MIME_PREFERENCE.find((type) => MediaRecorder.isTypeSupported(type));
}

// A platform exception is an Error too here, so it is recognised first: its
// name says what went wrong ("NotReadableError: ...").
export function asError(error: unknown): Error {
  if (typeof DOMException !== "undefined" && error instanceof DOMException) return new Error(`${error.name}: ${error.message}`);
  if (error instanceof Error) return error;
  return new Error(typeof error === "string" ? error : "MediaRecorder reported an error");
}

export async function openMicrophone(onDisconnected: () => void): Promise<MediaStream> {
  if (typeof navigator === "undefined" || !navigator.mediaDevices?.getUserMedia) throw new Error("Microphone recording is not supported.");
  const stream = await navigator.mediaDevices.getUserMedia(MICROPHONE);
  for (const track of stream.getAudioTracks()) track.addEventListener("ended", onDisconnected);
  return stream;
}

export function closeMicrophone(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}

export interface CaptureEvents {
  // a non-empty chunk of output, with the type it names (or the recorder's)
  onChunk: (chunk: Blob, type: string) => void;
  onError: (error: Error) => void;
}

// Starts a platform recorder on the stream, delivering its output every
// TIMESLICE_MS.
export function startCapture(stream: MediaStream, events: CaptureEvents): MediaRecorder {
  const preferred = preferredMimeType();
  const recorder = preferred ? new MediaRecorder(stream, { mimeType: preferred }) : new MediaRecorder(stream);
  recorder.addEventListener("dataavailable", (event: BlobEvent) => {
    const chunk = event.data;
    if (!chunk || chunk.size === 0) return;
    events.onChunk(chunk, (chunk.type ?? "").trim() || (recorder.mimeType ?? "").trim());
  });
  recorder.addEventListener("error", (event: Event) => {
    const error = (event as Event & { error?: unknown }).error;
    events.onError(error === undefined ? new Error("MediaRecorder reported an error") : asError(error));
  });
  recorder.start(TIMESLICE_MS);
  return recorder;
}

// The type a recorder is taken to write before its data names one: this
// WebKit names it ("" until then) only once data arrives.
export function typeAtStart(recorder: MediaRecorder): string {
  return (recorder.mimeType ?? "").trim() || preferredMimeType() || FALLBACK_MIME;
}

// Stops a recorder and resolves once it has ended (stop() delivers the
// pending data itself: no requestData() first), or after `bound` ms: a
// recorder that never ends must not hold the caller.
export function stopRecorder(recorder: MediaRecorder, bound: number): Promise<void> {
  if (recorder.state === "inactive") return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(resolve, bound);
    recorder.addEventListener(
      "stop",
      () => {
        clearTimeout(timer);
        resolve();
      },
      { once: true },
    );
    try {
      recorder.stop();
    } catch (error) {
      clearTimeout(timer);
      reject(asError(error));
    }
  });
}

export function stopQuietly(recorder: MediaRecorder | null): void {
  try {
    if (recorder && recorder.state !== "inactive") recorder.stop();
  } catch {
    // ignored: nothing more is wanted from it
  }
}
