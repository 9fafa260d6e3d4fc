// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { chunksIn, elapse, fakeService, FakeMediaRecorder, freshDatabase, installBackend, installMicrophone, useRecorderClock, whileElapsing } from "../test/voiceFakes";
import { ftyp, join, mdat, moof, moov } from "../test/mp4";
import { uploadVoiceSegment, type SegmentEntry } from "./api";
import * as db from "./db";
import { AUDIO_LOST_TEXT, discardVoiceNote, finalizeRecorderResult, listRecoverableVoiceNotes, retryVoiceNoteUpload, UPLOAD_PAUSED_TEXT } from "./finalize";
import { SegmentedVoiceRecorder } from "./recorder";
import { telemetrySettled } from "../lib/telemetry";

let service: ReturnType<typeof fakeService>;
beforeEach(async () => {
  await freshDatabase();
  installBackend();
  service = fakeService();
});
afterEach(async () => {
  vi.useRealTimers();
  // A report still on its way would land in the next test's service.
  await telemetrySettled();
  vi.unstubAllGlobals();
});

const audio = (text: string) => new Blob([text], { type: "audio/mp4" });
const paths = () => service.voice().map((r) => `${r.method} ${r.path.replace("/api/v1/items", "")}`);
const manifestSent = () => {
  const request = service.voice().find((r) => r.path.endsWith("/voice-manifest"));
  return JSON.parse(service.decode(request?.body?.content_base64)) as { segments: Array<{ index: number }> };
};

async function storedSession(indexes: number[], options: { checkpoint?: number; status?: db.SessionStatus } = {}) {
  const { sessionId } = await db.createRecordingSession("item-1", "audio/mp4");
  for (const index of indexes) await db.persistSegmentBlob(sessionId, "item-1", index, audio(`segment ${index}`));
  if (options.checkpoint !== undefined) await db.persistCheckpointBlob(sessionId, "item-1", options.checkpoint, audio("checkpoint"));
  if (options.status) await db.updateSessionStatus(sessionId, options.status);
  return sessionId;
}

describe("finalisation", () => {
  it("a single result without a session uploads segment 0, the manifest, then finalises", async () => {
    const answer = await finalizeRecorderResult({ mode: "single", blob: audio("hello"), mimeType: "audio/mp4", itemId: "item-1" }, [], Date.now() - 10_000);
    expect(answer).toEqual({ ok: true });
    expect(paths()).toEqual(["POST /item-1/voice-segment", "POST /item-1/voice-manifest", "POST /item-1/finalize-recording"]);
    expect(manifestSent()).toEqual({ version: 1, mimeType: "audio/mp4", segments: [{ index: 0, path: "seg/0-1", bytes: 5 }] });
    expect(service.voice()[2]!.body!.total_bytes).toBe(5);
    await vi.waitFor(() => expect(service.telemetry().length).toBe(1));
    expect(service.telemetry()).toEqual([expect.objectContaining({ event: "voice_finalize_success", durationBucket: "0-1m", segmentsCompleted: 1 })]);
  });

  it("a single result with its session uploads the stored audio and clears the session only after success", async () => {
    const sessionId = await storedSession([0], { status: "uploading" });
    const result = { mode: "single" as const, blob: audio("segment 0"), mimeType: "audio/mp4", itemId: "item-1", sessionId };
    fakeService([(r) => (r.path.endsWith("/finalize-recording") ? { status: 500, body: { error: "storage down" } } : undefined)]);
    expect(await finalizeRecorderResult(result, [])).toEqual({ error: UPLOAD_PAUSED_TEXT, pending: true });
    expect((await listRecoverableVoiceNotes()).map((n) => n.id)).toEqual([sessionId]);
    service = fakeService();
    expect(await finalizeRecorderResult(result, [])).toEqual({ ok: true });
    expect(await db.getIncompleteSessions()).toEqual([]);
  });

  it("an empty single result deletes the item and clears its session", async () => {
    const sessionId = await storedSession([]);
    const answer = await finalizeRecorderResult({ mode: "single", blob: new Blob([]), mimeType: "audio/mp4", itemId: "item-1", sessionId }, []);
    expect(answer).toEqual({ error: "No audio captured.", pending: false });
    expect(paths()).toEqual(["DELETE /item-1"]);
    expect(await db.getIncompleteSessions()).toEqual([]);
  });

  it("a single result held only in memory whose upload fails reports the audio lost, not safe", async () => {
    fakeService([() => ({ status: 503, body: { error: "Storage unavailable" } })]);
    const answer = await finalizeRecorderResult({ mode: "single", blob: audio("hello"), mimeType: "audio/mp4", itemId: "item-1" }, []);
    expect(answer).toEqual({ error: AUDIO_LOST_TEXT, pending: false });
  });

  // Some sound servers give this WebKit's recorder nothing to encode: it
  // delivers the file's headers and fragments without samples.
  it("a recording of headers only is no audio: the item goes and nothing is uploaded", async () => {
    installMicrophone();
    useRecorderClock();
    FakeMediaRecorder.content = (n) => (n === 0 ? join(ftyp, moov) : join(moof(0), mdat()));
    const recorder = new SegmentedVoiceRecorder({ uploadSegment: async () => undefined });
    await recorder.start("item-1");
    await elapse(5_000);
    const result = await whileElapsing(recorder.stop());
    expect([result.mode, result.mode === "single" && result.blob.size, result.sessionId]).toEqual(["single", 0, undefined]);
    expect(await whileElapsing(finalizeRecorderResult(result, []))).toEqual({ error: "No audio captured.", pending: false });
    expect(paths()).toEqual(["DELETE /item-1"]);
    expect(await db.getIncompleteSessions()).toEqual([]);
  });

  it("a multi result with segments waiting answers the paused text and sends nothing", async () => {
    const sessionId = await storedSession([0, 1], { status: "uploading" });
    const answer = await finalizeRecorderResult({ mode: "multi", segmentCount: 0, totalBytes: 0, mimeType: "audio/mp4", itemId: "item-1", sessionId, pendingUploadCount: 2 }, []);
    expect(answer).toEqual({ error: UPLOAD_PAUSED_TEXT, pending: true });
    expect(service.requests).toEqual([]);
  });

  it("a multi result finalises the uploaded entries, sorted, and clears the session", async () => {
    const sessionId = await storedSession([0, 1], { status: "uploading" });
    const entries = [{ index: 1, path: "p1", bytes: 9 }, { index: 0, path: "p0", bytes: 9 }];
    const answer = await finalizeRecorderResult({ mode: "multi", segmentCount: 2, totalBytes: 18, mimeType: "audio/mp4", itemId: "item-1", sessionId, pendingUploadCount: 0 }, entries);
    expect(answer).toEqual({ ok: true });
    expect(paths()).toEqual(["POST /item-1/voice-manifest", "POST /item-1/finalize-recording"]);
    expect(manifestSent().segments.map((s) => s.index)).toEqual([0, 1]);
    expect(await db.getIncompleteSessions()).toEqual([]);
  });
});

describe("a long note", () => {
  // Recorded as quick ask records it: each finished segment uploaded by the
  // recorder, what it uploaded handed to finalisation.
  it("10 minutes: seven segments, each uploaded once, and a manifest naming them all", async () => {
    installMicrophone();
    useRecorderClock();
    const uploaded: SegmentEntry[] = [];
    const recorder = new SegmentedVoiceRecorder({
      uploadSegment: async (index, blob) => uploaded.push(await uploadVoiceSegment("item-1", index, blob, blob.type)),
    });
    await recorder.start("item-1");
    await elapse(600_000);
    const result = await whileElapsing(recorder.stop());
    expect(await whileElapsing(finalizeRecorderResult(result, uploaded))).toEqual({ ok: true });
    expect(service.segments().map((r) => r.body!.segment_index)).toEqual([0, 1, 2, 3, 4, 5, 6]);
    expect(manifestSent().segments.map((s) => s.index)).toEqual([0, 1, 2, 3, 4, 5, 6]);
    // Ten simulated minutes are many fragments: a loaded machine needs more
    // than the default five seconds to play them through.
  }, 60_000);
});

describe("recovery", () => {
  it("lists notes with stored audio, newest first; a checkpoint after the segments counts as one more", async () => {
    const older = await storedSession([0, 1], { status: "uploading", checkpoint: 1 });
    await new Promise((resolve) => setTimeout(resolve, 5));
    const newer = await storedSession([], { checkpoint: 1 });
    await new Promise((resolve) => setTimeout(resolve, 5));
    const newest = await storedSession([0], { checkpoint: 1 });
    const done = await storedSession([0], { status: "complete" });
    const notes = await listRecoverableVoiceNotes();
    expect(notes.map((n) => [n.id, n.segmentCount, n.totalBytes])).toEqual([
      [newest, 2, 19],
      [newer, 1, 10],
      [older, 2, 18],
    ]);
    expect(notes.some((n) => n.id === done)).toBe(false);
  });

  // A crash in a note's first minute leaves a session without audio and an
  // empty pending item on the service.
  it("a session without audio goes at listing, with its item; one being recorded is left alone", async () => {
    const empty = await storedSession([]);
    installMicrophone();
    const recorder = new SegmentedVoiceRecorder();
    await recorder.start("item-live");
    expect(await listRecoverableVoiceNotes()).toEqual([]);
    expect(paths()).toEqual(["DELETE /item-1"]);
    expect((await db.getIncompleteSessions()).map((s) => s.itemId)).toEqual(["item-live"]);
    expect((await db.getIncompleteSessions()).some((s) => s.id === empty)).toBe(false);
    recorder.abort();
  });

  it("a session without audio whose item can't be deleted stays for the next listing", async () => {
    const empty = await storedSession([]);
    fakeService([() => ({ status: 503, body: "" })]);
    expect(await listRecoverableVoiceNotes()).toEqual([]);
    expect((await db.getIncompleteSessions()).map((s) => s.id)).toEqual([empty]);
  });

  // Recorded as quick ask records it, then the page ends at 150 s: segment 0
  // (0-90 s) is stored, and the checkpoint of 120 s holds 90-120 s.
  it("a note cut off at 150 s is retried whole: every finished segment, then the checkpoint", async () => {
    installMicrophone();
    useRecorderClock();
    const started = Date.now();
    const recorder = new SegmentedVoiceRecorder({ uploadSegment: async (index, blob) => uploadVoiceSegment("item-1", index, blob, blob.type) });
    await recorder.start("item-1");
    await elapse(150_000);
    const [session] = await db.getIncompleteSessions();
    vi.clearAllTimers();
    service = fakeService();
    expect(await whileElapsing(retryVoiceNoteUpload(session!.id))).toEqual({ ok: true });
    expect(service.segments().map((r) => r.body!.segment_index)).toEqual([0, 1]);
    expect(manifestSent().segments.map((s) => s.index)).toEqual([0, 1]);
    const sent = await chunksIn(service.segments().map((r) => new Blob([service.decode(r.body!.content_base64)])));
    expect(sent[0]!.from - started).toBeLessThanOrEqual(5);
    expect(sent.at(-1)!.to - started).toBeGreaterThanOrEqual(119_000);
    expect(await db.getIncompleteSessions()).toEqual([]);
  });

  it("a retry uploads every stored segment and finalises a manifest naming them all", async () => {
    const sessionId = await storedSession([0, 1, 2], { status: "uploading" });
    expect(await retryVoiceNoteUpload(sessionId)).toEqual({ ok: true });
    expect(service.segments().map((r) => r.body!.segment_index)).toEqual([0, 1, 2]);
    expect(manifestSent().segments.map((s) => s.index)).toEqual([0, 1, 2]);
    expect(await db.getIncompleteSessions()).toEqual([]);
    await vi.waitFor(() => expect(service.telemetry().length).toBe(2));
    expect(service.telemetry().map((t) => t?.event)).toEqual(["voice_recovery_retry", "voice_finalize_success"]);
    expect(service.telemetry()[1]).toMatchObject({ durationBucket: "0-1m", segmentsCompleted: 3 });
  });

  it("a checkpoint-only note is retried as its own segment", async () => {
    const sessionId = await storedSession([], { checkpoint: 1 });
    expect(await retryVoiceNoteUpload(sessionId)).toEqual({ ok: true });
    expect(manifestSent().segments.map((s) => s.index)).toEqual([1]);
  });

  it("a failed retry keeps the note with the call's text; a cleared one is not found", async () => {
    const sessionId = await storedSession([0]);
    fakeService([() => ({ status: 400, body: { error: "Bad segment" } })]);
    expect(await retryVoiceNoteUpload(sessionId)).toEqual({ error: "Bad segment" });
    expect((await db.getIncompleteSessions()).map((s) => s.status)).toEqual(["uploading"]);
    installBackend({ get_api_config: { apiBase: "https://a", apiKey: null } });
    expect(await retryVoiceNoteUpload(sessionId)).toEqual({ error: "Connect ShotHarbor first, then try again." });
    await discardVoiceNote(sessionId, "item-1");
    expect(await retryVoiceNoteUpload(sessionId)).toEqual({ error: "Session not found" });
  });
});
