import * as db from "./db";
import { withRetries } from "./api";
import { sendVoiceTelemetry } from "../lib/telemetry";
import { markVoice } from "./marks";

// Records the microphone in segments of 90 s. Each finished segment is stored
// on the device while it is uploaded, and kept until the note is finalised, so
// an outage or a closed window loses no speech; every 60 s the unfinished segment is stored as a
// checkpoint, so a crash loses at most about a minute.

export const DEFAULT_SEGMENT_MS = 90_000;
export const CHECKPOINT_INTERVAL_MS = 60_000;
export const TIMESLICE_MS = 200;
export const SILENCE_CHECK_MS = 500;
export const SILENCE_RMS = 0.02;
export const SILENCE_WARN_AFTER_MS = 30_000;
const FFT_SIZE = 2048;
const FALLBACK_MIME = "audio/webm";
const MIME_PREFERENCE = ["audio/webm;codecs=opus", "audio/webm", "audio/mp4", "audio/mp4;codecs=mp4a.40.2"];
// Without a sample rate this WebKit hands the recorder a track that records
// nothing from a real sound server.
const MICROPHONE: MediaStreamConstraints = { audio: { sampleRate: 48_000 } };

export interface RecorderHandlers {
  onSegmentUploaded?: (info: { segmentIndex: number; segmentsCompleted: number }) => void;
  onSegmentSavedLocally?: (info: { segmentIndex: number; segmentsSavedLocally: number }) => void;
  onConnectionDegraded?: () => void;
  onSilenceWarning?: () => void;
  onError?: (error: Error) => void;
}

export interface RecorderOptions {
  segmentDurationMs?: number;
  uploadSegment?: (segmentIndex: number, blob: Blob) => Promise<unknown>;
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

function isOnline(): boolean {
  return typeof navigator === "undefined" || navigator.onLine !== false;
}

function asError(error: unknown): Error {
  if (error instanceof Error) return error;
  if (typeof DOMException !== "undefined" && error instanceof DOMException) return new Error(`${error.name}: ${error.message}`);
  return new Error(typeof error === "string" ? error : "MediaRecorder reported an error");
}

function messageOf(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return text !== "" ? text : "Upload failed";
}

// Stops a recorder and resolves once its last data has arrived. stop()
// delivers the pending data itself; asking for it first (requestData) makes
// this WebKit hold the stop event back for about two seconds, which the user
// would wait through at every release.
function stopRecorder(recorder: MediaRecorder): Promise<void> {
  return new Promise((resolve, reject) => {
    recorder.addEventListener("stop", () => resolve(), { once: true });
    try {
      recorder.stop();
    } catch (error) {
      reject(asError(error));
    }
  });
}

export class SegmentedVoiceRecorder {
  readonly segmentDurationMs: number;
  private readonly uploadSegmentFn?: RecorderOptions["uploadSegment"];
  private readonly handlers: RecorderHandlers;

  private stream: MediaStream | null = null;
  private mediaRecorder: MediaRecorder | null = null;
  private chunks: Blob[] = [];
  mimeType = "";
  private sessionId: string | null = null;
  private itemId: string | null = null;
  private segmentIndex = 0;
  private segmentCountCommitted = 0;
  private segmentCountLocalOnly = 0;
  private totalBytesUploaded = 0;
  private multiMode = false;
  private boundaryTimer: ReturnType<typeof setTimeout> | null = null;
  private checkpointTimer: ReturnType<typeof setInterval> | null = null;
  private segmentStartedAt = 0;
  private connectionDegradedNotified = false;
  private audioContext: AudioContext | null = null;
  private silenceMonitorTimer: ReturnType<typeof setInterval> | null = null;
  private silenceLowSince: number | null = null;
  private silenceWarningFired = false;
  // A rotation in progress, and the commits of finished segments, which run
  // in the background one after another while the next segment records.
  private rotation: Promise<void> | null = null;
  private commits: Promise<void> = Promise.resolve();

  constructor(options: RecorderOptions = {}) {
    this.segmentDurationMs = options.segmentDurationMs ?? DEFAULT_SEGMENT_MS;
    this.uploadSegmentFn = options.uploadSegment;
    this.handlers = options.handlers ?? {};
  }

  isRecording(): boolean {
    return this.mediaRecorder?.state === "recording";
  }

  async start(itemId: string): Promise<void> {
    if (this.mediaRecorder && this.mediaRecorder.state !== "inactive") throw new Error("Recording already in progress");
    sendVoiceTelemetry({ event: "voice_record_start", hasNetwork: isOnline() });
    this.itemId = itemId;
    this.segmentIndex = 0;
    this.segmentCountCommitted = 0;
    this.segmentCountLocalOnly = 0;
    this.totalBytesUploaded = 0;
    this.multiMode = false;
    this.mimeType = "";
    this.connectionDegradedNotified = false;
    this.commits = Promise.resolve();
    this.clearSilenceMonitor();

    if (typeof navigator === "undefined" || !navigator.mediaDevices?.getUserMedia) throw new Error("Microphone recording is not supported.");
    const stream = await navigator.mediaDevices.getUserMedia(MICROPHONE);
    this.stream = stream;
    for (const track of stream.getAudioTracks()) {
      track.addEventListener("ended", () => this.handlers.onError?.(new Error("Microphone disconnected")));
    }
    try {
      this.segmentStartedAt = Date.now();
      this.startRecorderOnStream(stream);
      const typeAtStart = this.blobType();
      this.sessionId = (await db.createRecordingSession(itemId, typeAtStart)).sessionId;
      // Data that arrived meanwhile may have named the real type.
      if (this.blobType() !== typeAtStart) this.keepSessionType();
    } catch (error) {
      this.release();
      throw error;
    }
    this.startSilenceMonitor(stream);
    this.scheduleBoundary();
    this.scheduleCheckpoints();
  }

  private blobType(): string {
    return this.mimeType !== "" ? this.mimeType : FALLBACK_MIME;
  }

  private startRecorderOnStream(stream: MediaStream): void {
    const preferred = preferredMimeType();
    const recorder = preferred ? new MediaRecorder(stream, { mimeType: preferred }) : new MediaRecorder(stream);
    // Each recorder fills its own list, so a stopping one never mixes its
    // last data into the next segment.
    const chunks: Blob[] = [];
    this.chunks = chunks;
    this.mediaRecorder = recorder;
    recorder.addEventListener("dataavailable", (event: BlobEvent) => {
      if (!event.data || event.data.size === 0) return;
      chunks.push(event.data);
      this.learnType((event.data.type ?? "").trim() || (recorder.mimeType ?? "").trim());
    });
    recorder.addEventListener("error", (event: Event) => {
      const error = (event as Event & { error?: unknown }).error;
      this.handlers.onError?.(error === undefined ? new Error("MediaRecorder reported an error") : asError(error));
    });
    recorder.start(TIMESLICE_MS);
    // This WebKit names the type ("" until then) only once data arrives; the
    // data's own type replaces this guess (learnType).
    if (this.mimeType === "") this.mimeType = (recorder.mimeType ?? "").trim() || preferred || FALLBACK_MIME;
  }

  private learnType(type: string): void {
    if (type === "" || type === this.mimeType) return;
    this.mimeType = type;
    this.keepSessionType();
  }

  // The stored session's type is what a later recovery uploads the audio as.
  // Queued with the commits, so stop's status change can't overwrite it.
  private keepSessionType(): void {
    const { sessionId, mimeType } = this;
    if (!sessionId) return;
    this.commits = this.commits.then(() => db.updateSessionMimeType(sessionId, mimeType).catch(() => undefined));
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

  private async rotateSegment(): Promise<void> {
    const recorder = this.mediaRecorder;
    if (!recorder || recorder.state === "inactive") return;
    const chunks = this.chunks;
    await stopRecorder(recorder);
    const blob = new Blob(chunks, { type: this.blobType() });
    // The next segment records at once; the finished one is committed behind it.
    if (this.stream) {
      this.startRecorderOnStream(this.stream);
      this.segmentStartedAt = Date.now();
      this.scheduleBoundary();
    }
    if (blob.size === 0) {
      if (!this.stream) this.handlers.onError?.(new Error("Empty audio segment"));
      return;
    }
    this.multiMode = true;
    const index = this.segmentIndex++;
    this.queueCommit(index, blob);
  }

  private queueCommit(index: number, blob: Blob): Promise<void> {
    const { sessionId, itemId } = this;
    this.commits = this.commits.then(() => this.commitSegmentBlob(sessionId, itemId, index, blob));
    return this.commits;
  }

  // The store starts first and the upload beside it, from the blob in memory:
  // the release waits on the last segment's upload, and storing up to 90 s of
  // audio first would add its time to every long note's wait. The commit is
  // done when both are.
  private async commitSegmentBlob(sessionId: string | null, itemId: string | null, index: number, blob: Blob): Promise<void> {
    if (!sessionId || !itemId) return;
    const stored = this.storeSegment(sessionId, itemId, index, blob);
    if (!isOnline() || !this.uploadSegmentFn) {
      await stored;
      this.keptLocally(index);
      return;
    }
    const upload = this.uploadSegmentFn;
    const sent = withRetries(() => upload(index, blob)).then(
      () => true,
      (error: unknown) => {
        sendVoiceTelemetry({ event: "voice_segment_upload_failed", segmentIndex: index, message: messageOf(error) });
        return false;
      },
    );
    const [, uploaded] = await Promise.all([stored, sent]);
    if (!uploaded) {
      this.keptLocally(index);
      return;
    }
    // The stored row stays until the note is finalised, so a retry can send
    // every segment again.
    this.segmentCountCommitted += 1;
    this.totalBytesUploaded += blob.size;
    this.handlers.onSegmentUploaded?.({ segmentIndex: index, segmentsCompleted: this.segmentCountCommitted });
  }

  // The checkpoint goes only after the segment's own row was written, so a
  // crash while it is stored still leaves the checkpoint on the device.
  private async storeSegment(sessionId: string, itemId: string, index: number, blob: Blob): Promise<void> {
    try {
      await db.persistSegmentBlob(sessionId, itemId, index, blob);
      markVoice("voice-segment-stored");
    } catch (error) {
      // Still worth sending: the service may take what the device can't keep.
      this.handlers.onError?.(new Error(`Could not keep segment ${index + 1} on this device: ${messageOf(error)}`));
    }
    await db.removeCheckpoint(sessionId).catch(() => undefined);
  }

  private keptLocally(index: number): void {
    this.notifyDegraded();
    this.segmentCountLocalOnly += 1;
    this.handlers.onSegmentSavedLocally?.({ segmentIndex: index, segmentsSavedLocally: this.segmentCountLocalOnly });
  }

  private notifyDegraded(): void {
    if (this.connectionDegradedNotified) return;
    this.connectionDegradedNotified = true;
    sendVoiceTelemetry({ event: "voice_recording_degraded", hasNetwork: false });
    this.handlers.onConnectionDegraded?.();
  }

  private scheduleCheckpoints(): void {
    this.clearCheckpointTimer();
    this.checkpointTimer = setInterval(() => void this.writeCheckpoint(), CHECKPOINT_INTERVAL_MS);
  }

  private async writeCheckpoint(): Promise<void> {
    const { sessionId, itemId } = this;
    if (!sessionId || !itemId || this.chunks.length === 0) return;
    const blob = new Blob(this.chunks, { type: this.blobType() });
    if (blob.size === 0) return;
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

  private release(): void {
    for (const track of this.stream?.getTracks() ?? []) track.stop();
    this.stream = null;
    this.mediaRecorder = null;
  }

  // Ends the recorder and the microphone; the audio not yet in a segment.
  private async endRecording(): Promise<Blob> {
    this.clearBoundaryTimer();
    this.clearCheckpointTimer();
    this.clearSilenceMonitor();
    // A rotation in progress finishes first: its segment is counted here.
    await this.rotation;
    this.clearBoundaryTimer();
    const recorder = this.mediaRecorder;
    if (!recorder || !this.stream || !this.itemId) throw new Error("Not recording");
    const chunks = this.chunks;
    if (recorder.state !== "inactive") await stopRecorder(recorder);
    markVoice("voice-stopped");
    this.release();
    this.chunks = [];
    return new Blob(chunks, { type: this.blobType() });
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
    if (!this.multiMode) {
      await this.commits;
      const { sessionId, itemId } = this.forget();
      if (sessionId) await db.removeCheckpoint(sessionId).catch(() => undefined);
      if (sessionId && blob.size > 0) {
        // Kept on the device until finalisation succeeded, online or not.
        try {
          await db.persistSegmentBlob(sessionId, itemId, 0, blob);
          markVoice("voice-segment-stored");
          await db.updateSessionStatus(sessionId, "uploading");
          return { mode: "single", blob, mimeType, itemId, sessionId };
        } catch {
          // finalisation sends the audio from memory
        }
      }
      if (sessionId) await db.clearRecordingSession(sessionId).catch(() => undefined);
      return { mode: "single", blob, mimeType, itemId };
    }
    if (blob.size > 0) this.queueCommit(this.segmentIndex, blob);
    await this.commits;
    const { sessionId, itemId } = this.forget();
    const result = { mode: "multi" as const, segmentCount: this.segmentCountCommitted, totalBytes: this.totalBytesUploaded, mimeType, itemId };
    if (!sessionId) return result;
    await db.updateSessionStatus(sessionId, "uploading");
    return { ...result, sessionId, pendingUploadCount: this.segmentCountLocalOnly };
  }

  // Ends the recording without sending what is left: everything recorded is
  // stored and the session offered for a later upload. Answers the session,
  // or null when nothing was stored.
  async stopAndKeep(): Promise<string | null> {
    const blob = await this.endRecording();
    const sessionId = this.sessionId;
    const itemId = this.itemId ?? "";
    await this.commits;
    this.forget();
    if (!sessionId) return null;
    if (blob.size > 0) await db.persistSegmentBlob(sessionId, itemId, this.segmentIndex, blob);
    await db.removeCheckpoint(sessionId).catch(() => undefined);
    if ((await db.getFinalizedSegmentsForSession(sessionId)).length === 0) {
      await db.clearRecordingSession(sessionId);
      return null;
    }
    await db.updateSessionStatus(sessionId, "uploading");
    return sessionId;
  }

  abort(): void {
    this.clearBoundaryTimer();
    this.clearCheckpointTimer();
    this.clearSilenceMonitor();
    try {
      if (this.mediaRecorder && this.mediaRecorder.state !== "inactive") this.mediaRecorder.stop();
    } catch {
      // ignored: the recording is being thrown away
    }
    this.release();
    this.chunks = [];
    const { sessionId } = this.forget();
    // Commits still running finish first, so nothing is written after the clear.
    if (sessionId) {
      const pending = Promise.all([this.rotation, this.commits]);
      void pending.then(() => db.clearRecordingSession(sessionId)).catch(() => undefined);
    }
  }
}
