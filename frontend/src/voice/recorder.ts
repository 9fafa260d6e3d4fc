import * as db from "./db";
import { sendVoiceTelemetry } from "../lib/telemetry";
import { assembleFragments, FragmentReader, hasSampleData, type Fragment } from "./fmp4";
import { markSessionDone, markSessionLive } from "./liveSessions";
import { markVoice } from "./marks";
import { isOnline, SegmentCommits, type RecorderHandlers, type UploadSegment } from "./segmentCommits";

export type { RecorderHandlers } from "./segmentCommits";

// Records the microphone in segments of 90 s. Each finished segment is stored
// on the device while it is uploaded (segmentCommits.ts), and kept until the
// note is finalised, so an outage or a closed window loses no speech; every
// 60 s the unfinished segment is stored as a checkpoint, so a crash loses at
// most about a minute. One platform recorder runs for the whole note: its
// fragmented MP4 is cut into segments between fragments (fmp4.ts), so a
// boundary neither repeats nor drops a word.

export const DEFAULT_SEGMENT_MS = 90_000;
export const CHECKPOINT_INTERVAL_MS = 60_000;
export const TIMESLICE_MS = 200;
// The length of this WebKit's audio fragments (46 AAC frames at 48 kHz).
export const FRAGMENT_MS = 1000;
// When the audio up to the release has been delivered. Sound reaches the
// recorder's output a moment after it was made (this WebKit writes each
// fragment about 0.2 s after its end on the recording's timeline, and the
// timeline can run ahead of the clock by what the sound server held when the
// recording began), so the stop waits for both: a fragment reaching this far
// past the release on the timeline, and one delivered this long after it.
export const RELEASE_MARGIN_MS = 150;
export const RELEASE_DELIVERY_MS = 500;
// The longest a stop waits for that audio, or for the recorder to end.
export const STOP_WAIT_MS = 3000;
export const SILENCE_CHECK_MS = 500;
export const SILENCE_RMS = 0.02;
export const SILENCE_WARN_AFTER_MS = 30_000;
const FFT_SIZE = 2048;
const FALLBACK_MIME = "audio/webm";
const MIME_PREFERENCE = ["audio/webm;codecs=opus", "audio/webm", "audio/mp4", "audio/mp4;codecs=mp4a.40.2"];
// Without a sample rate this WebKit hands the recorder a track that records
// nothing from a real sound server.
const MICROPHONE: MediaStreamConstraints = { audio: { sampleRate: 48_000 } };

export interface RecorderOptions {
  segmentDurationMs?: number;
  uploadSegment?: UploadSegment;
  handlers?: RecorderHandlers;
}

// The session, when there is one, holds every segment of the recording until
// its finalisation succeeded; finalisation clears it.
export type RecorderStopResult =
  | { mode: "single"; blob: Blob; mimeType: string; itemId: string; sessionId?: string }
  | {
      mode: "multi";
      segmentCount: number;
      totalBytes: number;
      mimeType: string;
      itemId: string;
      sessionId?: string;
      pendingUploadCount?: number;
    };

function preferredMimeType(): string | undefined {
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

// Stops a recorder and resolves once its last data has arrived (stop()
// delivers the pending data itself: no requestData() first), or after `bound`
// ms: a recorder that never ends must not hold the release.
function stopRecorder(recorder: MediaRecorder, bound: number): Promise<void> {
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

function stopTracks(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}

function stopQuietly(recorder: MediaRecorder | null): void {
  try {
    if (recorder && recorder.state !== "inactive") recorder.stop();
  } catch {
    // ignored: nothing more is wanted from it
  }
}

// Output that is not fragmented MP4 (another engine's) can't be read by
// fragment: it holds audio when it holds more than the container's headers.
async function audioOf(chunks: Blob[], type: string): Promise<Blob> {
  const blob = new Blob(chunks, { type });
  if (blob.size === 0) return blob;
  return hasSampleData(new Uint8Array(await blob.arrayBuffer())) ? blob : new Blob([], { type });
}

function aborted(): Error {
  return new Error("Recording aborted");
}

export class SegmentedVoiceRecorder {
  readonly segmentDurationMs: number;
  private readonly uploadSegmentFn?: UploadSegment;
  private readonly handlers: RecorderHandlers;

  private stream: MediaStream | null = null;
  private mediaRecorder: MediaRecorder | null = null;
  // The current recorder's output read so far: its fragments not yet in a
  // segment, or, when it is not fragmented MP4, its chunks as they came.
  private reader = new FragmentReader();
  private fragments: Fragment[] = [];
  private opaqueChunks: Blob[] = [];
  private reading: Promise<void> = Promise.resolve();
  private recorderStartedAt = 0;
  // How far the recording's timeline has been written, in seconds, and who
  // waits for it to reach a point.
  private recordedUpTo = -Infinity;
  private deliveredAt = 0;
  private onRecorded: (() => void) | null = null;
  mimeType = "";
  private sessionId: string | null = null;
  private itemId: string | null = null;
  private segmentIndex = 0;
  private multiMode = false;
  private boundaryTimer: ReturnType<typeof setTimeout> | null = null;
  private checkpointTimer: ReturnType<typeof setInterval> | null = null;
  private segmentStartedAt = 0;
  private audioContext: AudioContext | null = null;
  private silenceMonitorTimer: ReturnType<typeof setInterval> | null = null;
  private silenceLowSince: number | null = null;
  private silenceWarningFired = false;
  // A rotation in progress, and the finished segments' commits, which run
  // one after another while the next segment records.
  private rotation: Promise<void> | null = null;
  private segments: SegmentCommits;

  constructor(options: RecorderOptions = {}) {
    this.segmentDurationMs = options.segmentDurationMs ?? DEFAULT_SEGMENT_MS;
    this.uploadSegmentFn = options.uploadSegment;
    this.handlers = options.handlers ?? {};
    this.segments = new SegmentCommits(this.handlers, this.uploadSegmentFn, Promise.resolve());
  }

  isRecording(): boolean {
    return this.mediaRecorder?.state === "recording";
  }

  // The microphone opens at once; the item may still be on its way (its
  // creation runs beside the microphone's start). Audio recorded meanwhile
  // is kept in memory, and segments wait for the session the item names.
  async start(item: string | PromiseLike<string>): Promise<void> {
    if (this.mediaRecorder && this.mediaRecorder.state !== "inactive") throw new Error("Recording already in progress");
    sendVoiceTelemetry({ event: "voice_record_start", hasNetwork: isOnline() });
    const itemId = Promise.resolve(item);
    itemId.catch(() => undefined); // a refused microphone fails first
    this.itemId = null;
    this.sessionId = null;
    this.segmentIndex = 0;
    this.multiMode = false;
    this.mimeType = "";
    this.clearSilenceMonitor();
    let sessionKnown!: () => void;
    this.segments = new SegmentCommits(this.handlers, this.uploadSegmentFn, new Promise<void>((resolve) => (sessionKnown = resolve)));

    try {
      if (typeof navigator === "undefined" || !navigator.mediaDevices?.getUserMedia) throw new Error("Microphone recording is not supported.");
      const stream = await navigator.mediaDevices.getUserMedia(MICROPHONE);
      this.stream = stream;
      for (const track of stream.getAudioTracks()) {
        track.addEventListener("ended", () => this.handlers.onError?.(new Error("Microphone disconnected")));
      }
      this.segmentStartedAt = Date.now();
      this.startRecorderOnStream(stream);
      await this.openSession(stream, await itemId);
    } catch (error) {
      this.stopQuietly();
      this.release();
      throw error;
    } finally {
      sessionKnown();
    }
    this.startSilenceMonitor(this.stream!);
    this.scheduleBoundary();
    this.scheduleCheckpoints();
  }

  private async openSession(stream: MediaStream, itemId: string): Promise<void> {
    if (this.stream !== stream) throw aborted();
    const typeAtStart = this.blobType();
    const { sessionId } = await db.createRecordingSession(itemId, typeAtStart);
    if (this.stream !== stream) {
      await db.clearRecordingSession(sessionId).catch(() => undefined);
      throw aborted();
    }
    markSessionLive(sessionId);
    this.itemId = itemId;
    this.sessionId = sessionId;
    this.segments.setTarget(sessionId, itemId);
    // Data that arrived meanwhile may have named the real type.
    if (this.blobType() !== typeAtStart) this.segments.keepType(this.blobType());
  }

  private blobType(): string {
    return this.mimeType !== "" ? this.mimeType : FALLBACK_MIME;
  }

  private startRecorderOnStream(stream: MediaStream): void {
    const preferred = preferredMimeType();
    const recorder = preferred ? new MediaRecorder(stream, { mimeType: preferred }) : new MediaRecorder(stream);
    const reader = new FragmentReader();
    this.reader = reader;
    this.fragments = [];
    this.opaqueChunks = [];
    this.recordedUpTo = -Infinity;
    this.mediaRecorder = recorder;
    recorder.addEventListener("dataavailable", (event: BlobEvent) => {
      const chunk = event.data;
      if (!chunk || chunk.size === 0) return;
      this.learnType((chunk.type ?? "").trim() || (recorder.mimeType ?? "").trim());
      // Read in the order delivered; what a stopped recorder still delivers
      // is not wanted.
      this.reading = this.reading.then(async () => {
        if (this.mediaRecorder !== recorder) return;
        const fragments = reader.push(new Uint8Array(await chunk.arrayBuffer()));
        if (this.mediaRecorder !== recorder) return;
        // Kept as they came until the output is known to be fragmented MP4.
        if (reader.opaque || reader.init === null) this.opaqueChunks.push(chunk);
        else this.opaqueChunks = [];
        for (const fragment of fragments) {
          this.fragments.push(fragment);
          this.recordedUpTo = Math.max(this.recordedUpTo, fragment.end ?? fragment.start ?? -Infinity);
        }
        if (fragments.length === 0) return;
        this.deliveredAt = Date.now();
        this.onRecorded?.();
      });
    });
    recorder.addEventListener("error", (event: Event) => {
      const error = (event as Event & { error?: unknown }).error;
      this.handlers.onError?.(error === undefined ? new Error("MediaRecorder reported an error") : asError(error));
    });
    recorder.start(TIMESLICE_MS);
    this.recorderStartedAt = Date.now();
    // This WebKit names the type ("" until then) only once data arrives; the
    // data's own type replaces this guess (learnType).
    if (this.mimeType === "") this.mimeType = (recorder.mimeType ?? "").trim() || preferred || FALLBACK_MIME;
  }

  // The audio not yet in a segment, as a file of its own.
  private async unfinishedAudio(): Promise<Blob> {
    const type = this.blobType();
    if (this.reader.opaque) return audioOf(this.opaqueChunks, type);
    const init = this.reader.init;
    if (!init || this.fragments.length === 0) return new Blob([], { type });
    return new Blob([assembleFragments(init, this.fragments)], { type });
  }

  private learnType(type: string): void {
    if (type === "" || type === this.mimeType) return;
    this.mimeType = type;
    this.segments.keepType(type);
  }

  private scheduleBoundary(): void {
    this.clearBoundaryTimer();
    const delay = Math.max(0, this.segmentDurationMs - (Date.now() - this.segmentStartedAt));
    this.boundaryTimer = setTimeout(() => {
      this.boundaryTimer = null;
      const run: Promise<void> = this.rotateSegment()
        .catch((error: unknown) => this.handlers.onError?.(asError(error)))
        .finally(() => {
          if (this.rotation === run) this.rotation = null;
        });
      this.rotation = run;
    }, delay);
  }

  // The segment ends with the last fragment written: the recorder runs on,
  // and the next segment begins with the fragment after it. Output that is
  // not fragmented MP4 can't be cut: its segment goes on to the stop.
  private async rotateSegment(): Promise<void> {
    const recorder = this.mediaRecorder;
    if (!recorder || recorder.state === "inactive") return;
    await this.reading;
    if (this.mediaRecorder !== recorder) return;
    this.segmentStartedAt = Date.now();
    this.scheduleBoundary();
    if (this.reader.opaque || this.fragments.length === 0) return;
    const blob = await this.unfinishedAudio();
    this.fragments = [];
    this.multiMode = true;
    void this.segments.add(this.segmentIndex++, blob);
  }

  private scheduleCheckpoints(): void {
    this.clearCheckpointTimer();
    this.checkpointTimer = setInterval(() => void this.writeCheckpoint(), CHECKPOINT_INTERVAL_MS);
  }

  // Skipped during a rotation: the row would still carry the finishing
  // segment's index, and that segment may not be stored yet.
  private async writeCheckpoint(): Promise<void> {
    const { sessionId, itemId, segmentIndex } = this;
    if (!sessionId || !itemId || this.rotation) return;
    const blob = await this.unfinishedAudio();
    if (blob.size === 0 || this.segmentIndex !== segmentIndex) return;
    await db.persistCheckpointBlob(sessionId, itemId, this.segmentIndex, blob).catch(() => undefined);
  }

  private startSilenceMonitor(stream: MediaStream): void {
    const Context = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
    if (!Context) return;
    try {
      const context = new Context();
      const analyser = context.createAnalyser();
      analyser.fftSize = FFT_SIZE;
      context.createMediaStreamSource(stream).connect(analyser);
      const buffer = new Uint8Array(FFT_SIZE);
      this.audioContext = context;
      this.silenceMonitorTimer = setInterval(() => {
        if (this.mediaRecorder?.state !== "recording") return;
        analyser.getByteTimeDomainData(buffer);
        let sum = 0;
        for (const byte of buffer) sum += ((byte - 128) / 128) ** 2;
        const rms = Math.sqrt(sum / buffer.length);
        const now = Date.now();
        if (rms >= SILENCE_RMS) {
          this.silenceLowSince = null;
        } else if (this.silenceLowSince === null) {
          this.silenceLowSince = now;
        } else if (!this.silenceWarningFired && now - this.silenceLowSince >= SILENCE_WARN_AFTER_MS) {
          this.silenceWarningFired = true;
          sendVoiceTelemetry({ event: "voice_silence_warning" });
          this.handlers.onSilenceWarning?.();
        }
      }, SILENCE_CHECK_MS);
    } catch {
      // no monitor; the recording goes on
    }
  }

  private clearSilenceMonitor(): void {
    if (this.silenceMonitorTimer !== null) clearInterval(this.silenceMonitorTimer);
    this.silenceMonitorTimer = null;
    this.audioContext?.close().catch(() => undefined);
    this.audioContext = null;
    this.silenceLowSince = null;
    this.silenceWarningFired = false;
  }

  private clearBoundaryTimer(): void {
    if (this.boundaryTimer !== null) clearTimeout(this.boundaryTimer);
    this.boundaryTimer = null;
  }

  private clearCheckpointTimer(): void {
    if (this.checkpointTimer !== null) clearInterval(this.checkpointTimer);
    this.checkpointTimer = null;
  }

  private stopQuietly(): void {
    stopQuietly(this.mediaRecorder);
  }

  private release(closeMicrophone = true): void {
    if (closeMicrophone) stopTracks(this.stream);
    this.stream = null;
    this.mediaRecorder = null;
  }

  // Ends the recorder and the microphone once the audio up to this moment
  // has been delivered; answers the audio not yet in a segment. This WebKit
  // drops the fragment in progress when a recorder stops, so the stop waits
  // for the fragment holding the release instead of stopping at once.
  private async endRecording(): Promise<Blob> {
    this.clearBoundaryTimer();
    this.clearCheckpointTimer();
    this.clearSilenceMonitor();
    // A rotation in progress finishes first: its segment is counted here.
    await this.rotation;
    this.clearBoundaryTimer();
    const recorder = this.mediaRecorder;
    if (!recorder || !this.stream || !this.itemId) throw new Error("Not recording");
    const releasedAt = Date.now();
    const stream = this.stream;
    const delivered = await this.recordedPast(recorder, releasedAt);
    if (delivered) {
      await this.reading;
      // What it still delivers is not wanted; the microphone closes once it
      // has ended, as after a stop that waits for it.
      void stopRecorder(recorder, STOP_WAIT_MS)
        .catch(() => undefined)
        .finally(() => stopTracks(stream));
    } else {
      // Not known to be written yet: what the recorder delivers as it stops
      // is all there is.
      await stopRecorder(recorder, STOP_WAIT_MS);
      await this.reading;
    }
    markVoice("voice-stopped");
    const blob = await this.unfinishedAudio();
    this.release(!delivered);
    this.fragments = [];
    this.opaqueChunks = [];
    return blob;
  }

  // Whether the audio up to the release was delivered within STOP_WAIT_MS;
  // output that can't be timed runs on for a fragment's length and counts as
  // not delivered.
  private recordedPast(recorder: MediaRecorder, releasedAt: number): Promise<boolean> {
    const target = (releasedAt - this.recorderStartedAt + RELEASE_MARGIN_MS) / 1000;
    const reached = () => !this.reader.opaque && this.recordedUpTo >= target && this.deliveredAt >= releasedAt + RELEASE_DELIVERY_MS;
    if (reached()) return Promise.resolve(true);
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        recorder.removeEventListener("stop", done);
        this.onRecorded = null;
        resolve(reached());
      };
      const timer = setTimeout(done, this.reader.opaque ? FRAGMENT_MS : STOP_WAIT_MS);
      recorder.addEventListener("stop", done);
      this.onRecorded = () => {
        if (reached()) done();
      };
    });
  }

  private forget(): { sessionId: string | null; itemId: string } {
    const taken = { sessionId: this.sessionId, itemId: this.itemId ?? "" };
    this.sessionId = null;
    this.itemId = null;
    return taken;
  }

  async stop(): Promise<RecorderStopResult> {
    const blob = await this.endRecording();
    const mimeType = this.blobType();
    await (this.multiMode && blob.size > 0 ? this.segments.add(this.segmentIndex, blob) : this.segments.settled());
    const { sessionId, itemId } = this.forget();
    try {
      if (!this.multiMode) return { mode: "single", blob, mimeType, itemId, ...(await this.keepSingle(sessionId, itemId, blob)) };
      const { committed, totalBytesUploaded, localOnly } = this.segments;
      const result = { mode: "multi" as const, segmentCount: committed, totalBytes: totalBytesUploaded, mimeType, itemId };
      if (!sessionId) return result;
      await db.updateSessionStatus(sessionId, "uploading");
      return { ...result, sessionId, pendingUploadCount: localOnly };
    } finally {
      if (sessionId) markSessionDone(sessionId);
    }
  }

  // A single recording is kept on the device until its finalisation
  // succeeded, online or not; without audio its session goes at once.
  private async keepSingle(sessionId: string | null, itemId: string, blob: Blob): Promise<{ sessionId?: string }> {
    if (!sessionId) return {};
    if (blob.size > 0) {
      try {
        await db.persistSegmentBlob(sessionId, itemId, 0, blob);
        markVoice("voice-segment-stored");
        await db.removeCheckpointCoveredBy(sessionId, 0).catch(() => undefined);
        await db.updateSessionStatus(sessionId, "uploading");
        return { sessionId };
      } catch {
        // finalisation sends the audio from memory
      }
    }
    await db.clearRecordingSession(sessionId).catch(() => undefined);
    return {};
  }

  // Ends the recording without sending what is left: everything recorded is
  // stored and the session offered for a later upload. Answers the session,
  // or null when nothing was stored.
  async stopAndKeep(): Promise<string | null> {
    const blob = await this.endRecording();
    await this.segments.settled();
    const { sessionId, itemId } = this.forget();
    if (!sessionId) return null;
    try {
      if (blob.size > 0) {
        await db.persistSegmentBlob(sessionId, itemId, this.segmentIndex, blob);
        await db.removeCheckpointCoveredBy(sessionId, this.segmentIndex).catch(() => undefined);
      }
      if ((await db.getPersistedSegmentsForSession(sessionId)).length === 0) {
        await db.clearRecordingSession(sessionId);
        return null;
      }
      await db.updateSessionStatus(sessionId, "uploading");
      return sessionId;
    } finally {
      markSessionDone(sessionId);
    }
  }

  abort(): void {
    this.clearBoundaryTimer();
    this.clearCheckpointTimer();
    this.clearSilenceMonitor();
    this.stopQuietly();
    this.release();
    this.fragments = [];
    this.opaqueChunks = [];
    const { sessionId } = this.forget();
    // Commits still running finish first, so nothing is written after the clear.
    if (sessionId) {
      const pending = Promise.all([this.rotation, this.segments.settled()]);
      void pending
        .then(() => db.clearRecordingSession(sessionId))
        .catch(() => undefined)
        .finally(() => markSessionDone(sessionId));
    }
  }
}
