import * as db from "./db";
import { withRetries } from "./api";
import { sendVoiceTelemetry } from "../lib/telemetry";
import { markVoice } from "./marks";

// What happens to a finished segment: it is stored on the device and uploaded
// at the same time, one segment after another, in the order they finished.
// A segment counts as kept on the device only once its row is written; one
// neither stored nor uploaded is reported lost.

export interface RecorderHandlers {
  onSegmentUploaded?: (info: { segmentIndex: number; segmentsCompleted: number }) => void;
  onSegmentSavedLocally?: (info: { segmentIndex: number; segmentsSavedLocally: number }) => void;
  onConnectionDegraded?: () => void;
  onSilenceWarning?: () => void;
  onError?: (error: Error) => void;
}

export type UploadSegment = (segmentIndex: number, blob: Blob) => Promise<unknown>;

function messageOf(error: unknown, fallback = "Upload failed"): string {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return text !== "" ? text : fallback;
}

export function isOnline(): boolean {
  return typeof navigator === "undefined" || navigator.onLine !== false;
}

function lostSegmentText(index: number): string {
  return `Segment ${index + 1} could not be uploaded or kept on this device: its audio is lost.`;
}

export class SegmentCommits {
  committed = 0;
  localOnly = 0;
  totalBytesUploaded = 0;
  private degradedNotified = false;
  private queue: Promise<void>;
  private target: { sessionId: string; itemId: string } | null = null;

  // `ready` settles once the session exists: segments that finish before it
  // (the item is still being created) wait for it.
  constructor(
    private readonly handlers: RecorderHandlers,
    private readonly upload: UploadSegment | undefined,
    ready: Promise<unknown>,
  ) {
    this.queue = ready.then(
      () => undefined,
      () => undefined,
    );
  }

  setTarget(sessionId: string, itemId: string): void {
    this.target = { sessionId, itemId };
  }

  add(index: number, blob: Blob): Promise<void> {
    this.queue = this.queue.then(() => this.commit(index, blob));
    return this.queue;
  }

  // The stored session's type is what a later recovery uploads the audio as.
  // Queued with the commits, so stop's status change can't overwrite it.
  keepType(mimeType: string): void {
    this.queue = this.queue.then(async () => {
      if (this.target) await db.updateSessionMimeType(this.target.sessionId, mimeType).catch(() => undefined);
    });
  }

  settled(): Promise<void> {
    return this.queue;
  }

  // The store starts first and the upload beside it, from the blob in memory:
  // the release waits on the last segment's upload, and storing up to 90 s of
  // audio first would add its time to every long note's wait.
  private async commit(index: number, blob: Blob): Promise<void> {
    const target = this.target;
    if (!target) return;
    const stored = this.store(target.sessionId, target.itemId, index, blob);
    const upload = this.upload;
    const sent =
      !isOnline() || !upload
        ? Promise.resolve(false)
        : withRetries(() => upload(index, blob)).then(
            () => true,
            (error: unknown) => {
              sendVoiceTelemetry({ event: "voice_segment_upload_failed", segmentIndex: index, message: messageOf(error) });
              return false;
            },
          );
    const [kept, uploaded] = await Promise.all([stored, sent]);
    if (uploaded) {
      // The stored row stays until the note is finalised, so a retry can send
      // every segment again.
      this.committed += 1;
      this.totalBytesUploaded += blob.size;
      this.handlers.onSegmentUploaded?.({ segmentIndex: index, segmentsCompleted: this.committed });
      return;
    }
    this.notifyDegraded();
    if (!kept) {
      this.handlers.onError?.(new Error(lostSegmentText(index)));
      return;
    }
    this.localOnly += 1;
    this.handlers.onSegmentSavedLocally?.({ segmentIndex: index, segmentsSavedLocally: this.localOnly });
  }

  // The checkpoint goes only after the segment's own row was written, so a
  // crash while it is stored still leaves the checkpoint on the device.
  private async store(sessionId: string, itemId: string, index: number, blob: Blob): Promise<boolean> {
    try {
      await db.persistSegmentBlob(sessionId, itemId, index, blob);
      markVoice("voice-segment-stored");
    } catch {
      return false;
    }
    await db.removeCheckpointCoveredBy(sessionId, index).catch(() => undefined);
    return true;
  }

  private notifyDegraded(): void {
    if (this.degradedNotified) return;
    this.degradedNotified = true;
    sendVoiceTelemetry({ event: "voice_recording_degraded", hasNetwork: false });
    this.handlers.onConnectionDegraded?.();
  }
}
