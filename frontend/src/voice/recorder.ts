import * as db from "./db";
import { sendVoiceTelemetry } from "../lib/telemetry";
import { asError, closeMicrophone, FALLBACK_MIME, openMicrophone, startCapture, stopQuietly, typeAtStart } from "./capture";
import { markSessionDone, markSessionLive } from "./liveSessions";
import { markVoice } from "./marks";
import { RecorderOutput } from "./recorderOutput";
import { isOnline, SegmentCommits, type RecorderHandlers, type UploadSegment } from "./segmentCommits";
import { SilenceMonitor } from "./silence";
import { endAtRelease } from "./stop";

export type { RecorderHandlers } from "./segmentCommits";

// Records the microphone in segments of 90 s. Each finished segment is stored
// on the device while it is uploaded (segmentCommits.ts), and kept until the
// note is finalised, so an outage or a closed window loses no speech; every
// 60 s the unfinished segment is stored as a checkpoint, so a crash loses at
// most about a minute. One platform recorder (capture.ts) runs for the whole
// note: its fragmented MP4 is read as it comes (recorderOutput.ts) and cut
// into segments between fragments, so a boundary neither repeats nor drops a
// word; the note ends at the release (stop.ts).

export const DEFAULT_SEGMENT_MS = 90_000;
export const CHECKPOINT_INTERVAL_MS = 60_000;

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

function aborted(): Error {
  return new Error("Recording aborted");
}

export class SegmentedVoiceRecorder {
  readonly segmentDurationMs: number;
  private readonly uploadSegmentFn?: UploadSegment;
  private readonly handlers: RecorderHandlers;

  private stream: MediaStream | null = null;
  private mediaRecorder: MediaRecorder | null = null;
  private output: RecorderOutput | null = null;
  mimeType = "";
  private sessionId: string | null = null;
  private itemId: string | null = null;
  private segmentIndex = 0;
  private multiMode = false;
  private boundaryTimer: ReturnType<typeof setTimeout> | null = null;
  private checkpointTimer: ReturnType<typeof setInterval> | null = null;
  private segmentStartedAt = 0;
  private readonly silence = new SilenceMonitor();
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
      const stream = await openMicrophone(() => this.handlers.onError?.(new Error("Microphone disconnected")));
      this.stream = stream;
      this.segmentStartedAt = Date.now();
      this.startRecorderOnStream(stream);
      await this.openSession(stream, await itemId);
    } catch (error) {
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
    let output: RecorderOutput | null = null;
    const recorder = startCapture(stream, {
      onChunk: (chunk, type) => {
        this.learnType(type);
        output?.push(chunk);
      },
      onError: (error) => this.handlers.onError?.(error),
    });
    output = new RecorderOutput(Date.now());
    this.output = output;
    this.mediaRecorder = recorder;
    if (this.mimeType === "") this.mimeType = typeAtStart(recorder);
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
    const output = this.output;
    if (!recorder || !output || recorder.state === "inactive") return;
    await output.read();
    if (this.mediaRecorder !== recorder) return;
    this.segmentStartedAt = Date.now();
    this.scheduleBoundary();
    const blob = output.takeSegment(this.blobType());
    if (!blob) return;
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
    const { sessionId, itemId, segmentIndex, output } = this;
    if (!sessionId || !itemId || !output || this.rotation) return;
    const blob = await output.audio(this.blobType());
    if (blob.size === 0 || this.segmentIndex !== segmentIndex) return;
    await db.persistCheckpointBlob(sessionId, itemId, this.segmentIndex, blob).catch(() => undefined);
  }

  private startSilenceMonitor(stream: MediaStream): void {
    this.silence.start(stream, () => this.isRecording(), () => this.handlers.onSilenceWarning?.());
  }

  private clearSilenceMonitor(): void {
    this.silence.clear();
  }

  private clearBoundaryTimer(): void {
    if (this.boundaryTimer !== null) clearTimeout(this.boundaryTimer);
    this.boundaryTimer = null;
  }

  private clearCheckpointTimer(): void {
    if (this.checkpointTimer !== null) clearInterval(this.checkpointTimer);
    this.checkpointTimer = null;
  }

  // Stops everything at once and closes the microphone.
  private release(): void {
    stopQuietly(this.mediaRecorder);
    closeMicrophone(this.stream);
    this.output?.close();
    this.output = null;
    this.stream = null;
    this.mediaRecorder = null;
  }

  // Ends the recording at the release; answers the audio not yet in a
  // segment.
  private async endRecording(releasedAt = Date.now()): Promise<Blob> {
    this.clearBoundaryTimer();
    this.clearCheckpointTimer();
    this.clearSilenceMonitor();
    // A rotation in progress finishes first: its segment is counted here.
    await this.rotation;
    this.clearBoundaryTimer();
    const { mediaRecorder: recorder, stream, output } = this;
    if (!recorder || !stream || !output || !this.itemId) throw new Error("Not recording");
    this.stream = null;
    this.mediaRecorder = null;
    this.output = null;
    const blob = await endAtRelease(recorder, stream, output, releasedAt, this.blobType());
    markVoice("voice-stopped");
    return blob;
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
    const releasedAt = Date.now();
    // The audio past the release takes up to seconds to arrive, and a quit
    // gives the page only a moment: what has arrived is stored first, so a
    // program that ends during the wait still leaves it for the next start.
    await this.writeCheckpoint();
    const blob = await this.endRecording(releasedAt);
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
    this.release();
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
