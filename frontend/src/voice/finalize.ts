import * as db from "./db";
import { buildVoiceManifest, deleteVoiceItem, uploadManifestAndFinalize, uploadVoiceSegment, type SegmentEntry } from "./api";
import { isSessionLive } from "./liveSessions";
import type { RecorderStopResult } from "./recorder";
import { sendVoiceTelemetry, voiceDurationBucketFromSec } from "../lib/telemetry";

// Turns a finished recording into a finished note on the service (manifest,
// then finalise), and offers notes whose audio is still on the device for a
// later upload. A session is cleared only after its finalisation succeeded.

export const UPLOAD_PAUSED_TEXT = "Upload paused — your audio is safe on this device. Tap Retry.";
export const NO_AUDIO_TEXT = "No audio captured.";
// A failed upload of audio that only this page's memory held.
export const AUDIO_LOST_TEXT = "Upload failed, and the audio could not be kept on this device.";

export type FinalizeAnswer = { ok: true } | { error: string; pending: boolean };
export type RecoveryAnswer = { ok: true } | { error: string };

export interface RecoverableVoiceNote extends db.SessionRow {
  segmentCount: number;
  totalBytes: number;
}

function messageOf(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return text !== "" ? text : "Upload failed";
}

async function manifestAndFinalize(itemId: string, mimeType: string, entries: SegmentEntry[]): Promise<void> {
  if (entries.length === 0) throw new Error("No audio segments to upload");
  await uploadManifestAndFinalize(itemId, buildVoiceManifest(mimeType, entries));
}

// Every stored finished segment, then the checkpoint when it holds a later
// segment than those (the audio said after the last one finished).
async function storedAudio(sessionId: string): Promise<db.SegmentRow[]> {
  const rows = await db.getPersistedSegmentsForSession(sessionId);
  const finished = rows.filter((row) => !row.isCheckpoint);
  const last = finished.at(-1)?.segmentIndex ?? -1;
  const checkpoint = rows.find((row) => row.isCheckpoint && row.segmentIndex > last && row.blob.size > 0);
  return checkpoint ? [...finished, checkpoint] : finished;
}

export async function uploadStoredSegments(sessionId: string, itemId: string, mimeType: string, entries: readonly SegmentEntry[]): Promise<SegmentEntry[]> {
  const result = [...entries];
  for (const row of await storedAudio(sessionId)) {
    if (result.some((entry) => entry.index === row.segmentIndex)) continue;
    result.push(await uploadVoiceSegment(itemId, row.segmentIndex, row.blob, mimeType));
  }
  return result;
}

export async function finalizeRecorderResult(result: RecorderStopResult, uploaded: readonly SegmentEntry[], startedAt?: number): Promise<FinalizeAnswer> {
  const { itemId, mimeType, sessionId } = result;
  let entries: SegmentEntry[] = [...uploaded];
  try {
    if (result.mode === "single") {
      if (result.blob.size === 0) {
        if (sessionId) await db.clearRecordingSession(sessionId);
        await deleteVoiceItem(itemId).catch(() => undefined);
        return { error: NO_AUDIO_TEXT, pending: false };
      }
      // The stored row, when there is one, holds this very blob: reading it
      // back would only delay the upload the user waits on.
      entries = [await uploadVoiceSegment(itemId, 0, result.blob, mimeType)];
      await manifestAndFinalize(itemId, mimeType, entries);
    } else {
      if ((result.pendingUploadCount ?? 0) > 0 && sessionId) return { error: UPLOAD_PAUSED_TEXT, pending: true };
      // A stored segment missing from the uploads (its callback never
      // answered) goes now rather than leave a gap in the note.
      if (sessionId) entries = await uploadStoredSegments(sessionId, itemId, mimeType, entries);
      await manifestAndFinalize(itemId, mimeType, entries);
    }
    if (sessionId) await db.clearRecordingSession(sessionId);
  } catch (error) {
    sendVoiceTelemetry({ event: "voice_finalize_failed", message: messageOf(error) });
    // Without a session nothing of this note is on the device to retry.
    if (!sessionId) return { error: AUDIO_LOST_TEXT, pending: false };
    await db.updateSessionStatus(sessionId, "uploading").catch(() => undefined);
    return { error: UPLOAD_PAUSED_TEXT, pending: true };
  }
  const seconds = startedAt === undefined ? 0 : Math.round((Date.now() - startedAt) / 1000);
  const segmentsCompleted = result.mode === "single" ? 1 : Math.max(entries.length, result.segmentCount, 1);
  sendVoiceTelemetry({ event: "voice_finalize_success", durationBucket: voiceDurationBucketFromSec(seconds), segmentsCompleted });
  return { ok: true };
}

// A session a recorder of this page is still writing is not offered. One
// without audio (the page ended in its first minute) goes, and its empty item
// with it; the item first, so a failed deletion is tried again next time.
export async function listRecoverableVoiceNotes(): Promise<RecoverableVoiceNote[]> {
  const notes: RecoverableVoiceNote[] = [];
  for (const session of await db.getIncompleteSessions()) {
    if (isSessionLive(session.id)) continue;
    const audio = await storedAudio(session.id);
    if (audio.length === 0) {
      await discardEmptySession(session);
      continue;
    }
    notes.push({ ...session, segmentCount: audio.length, totalBytes: audio.reduce((sum, row) => sum + row.blob.size, 0) });
  }
  return notes.sort((a, b) => b.createdAt - a.createdAt);
}

async function discardEmptySession(session: db.SessionRow): Promise<void> {
  try {
    await deleteVoiceItem(session.itemId);
    await db.clearRecordingSession(session.id);
  } catch {
    // left for the next listing
  }
}

export async function retryVoiceNoteUpload(sessionId: string): Promise<RecoveryAnswer> {
  sendVoiceTelemetry({ event: "voice_recovery_retry" });
  try {
    const session = (await db.getIncompleteSessions()).find((row) => row.id === sessionId);
    if (!session) return { error: "Session not found" };
    await db.updateSessionStatus(sessionId, "uploading");
    // Every stored segment is sent: the rows stay until the note is finalised,
    // so the manifest names the whole recording.
    const entries = await uploadStoredSegments(sessionId, session.itemId, session.mimeType, []);
    await manifestAndFinalize(session.itemId, session.mimeType, entries);
    await db.clearRecordingSession(sessionId);
    sendVoiceTelemetry({ event: "voice_finalize_success", durationBucket: voiceDurationBucketFromSec(0), segmentsCompleted: entries.length });
    return { ok: true };
  } catch (error) {
    const message = messageOf(error);
    sendVoiceTelemetry({ event: "voice_finalize_failed", message });
    await db.updateSessionStatus(sessionId, "uploading").catch(() => undefined);
    return { error: message };
  }
}

export async function discardVoiceNote(sessionId: string, itemId: string): Promise<void> {
  sendVoiceTelemetry({ event: "voice_recovery_discard" });
  await db.clearRecordingSession(sessionId);
  await deleteVoiceItem(itemId).catch(() => undefined);
}
