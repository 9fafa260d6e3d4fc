// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { analyser, CHUNK_EVERY_MS, chunksIn, DELIVERY_LAG_MS, SAMPLES_PER_CHUNK, STOP_TAKES_MS, elapse, whileElapsing, fakeService, FakeMediaRecorder, freshDatabase, installBackend, installMicrophone, microphoneRequests, network, recorders, useRecorderClock } from "../test/voiceFakes";
import * as db from "./db";
import { SegmentedVoiceRecorder, type RecorderHandlers, type RecorderStopResult } from "./recorder";
import { RELEASE_DELIVERY_MS, RELEASE_MARGIN_MS, STOP_WAIT_MS } from "./stop";
import { FragmentReader } from "./fmp4";
import { telemetrySettled } from "../lib/telemetry";
import { settle } from "../test/fakeBridge";

// Each uploaded or stored blob holds the samples of numbered fragments
// "c1@...;c1@...;c2@..."; together they must hold every fragment once, in order.
const numbers = async (blobs: Blob[]) => (await chunksIn(blobs)).map((c) => c.n).filter((n, i, all) => n !== all[i - 1]);
const consecutive = (list: number[]) => list.every((n, i) => n === i + 1);
// Where a segment's timeline begins: each is a file of its own, from 0.
const firstDecodeTime = async (blob: Blob) => new FragmentReader().push(new Uint8Array(await blob.arrayBuffer()))[0]?.decodeTime;

let service: ReturnType<typeof fakeService>;
beforeEach(async () => {
  await freshDatabase();
  installBackend();
  installMicrophone();
  service = fakeService();
  useRecorderClock();
});
afterEach(async () => {
  vi.useRealTimers();
  // A report still on its way would land in the next test's service.
  await telemetrySettled();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function recorder(upload: (index: number, blob: Blob) => Promise<unknown> = async () => undefined, handlers: RecorderHandlers = {}) {
  const uploads: Array<[number, Blob]> = [];
  const events: string[] = [];
  const r = new SegmentedVoiceRecorder({
    uploadSegment: async (index, blob) => {
      uploads.push([index, blob]);
      return upload(index, blob);
    },
    handlers: {
      onSegmentUploaded: (info) => events.push(`uploaded ${info.segmentIndex}/${info.segmentsCompleted}`),
      onSegmentSavedLocally: (info) => events.push(`local ${info.segmentIndex}/${info.segmentsSavedLocally}`),
      onConnectionDegraded: () => events.push("degraded"),
      onSilenceWarning: () => events.push("silence"),
      onError: (error) => events.push(`error ${error.message}`),
      ...handlers,
    },
  });
  return { r, uploads, events };
}

const telemetryEvents = () => service.telemetry().map((body) => body?.event);

// The chunks hold the time from..to without a gap (a new recorder may start
// a moment after the last one stopped).
function expectWhole(chunks: Array<{ n: number; from: number; to: number }>, from: number, to: number) {
  expect(chunks[0]!.from - from).toBeLessThanOrEqual(5);
  expect(chunks.at(-1)!.to).toBeGreaterThanOrEqual(to);
  chunks.slice(1).forEach((chunk, i) => expect(chunk.from - chunks[i]!.to).toBeLessThanOrEqual(5));
}

describe("segmented voice recorder", () => {
  it("a 40 s recording stopped online answers single, keeps its audio stored until finalisation", async () => {
    const { r, uploads } = recorder();
    await r.start("item-1");
    expect(microphoneRequests).toEqual([{ audio: { sampleRate: 48000 } }]);
    await elapse(40_000);
    const result = await whileElapsing(r.stop());
    expect(result).toMatchObject({ mode: "single", mimeType: "audio/mp4", itemId: "item-1" });
    expect(result.mode === "single" && result.blob.type).toBe("audio/mp4");
    const audio = await numbers([result.mode === "single" ? result.blob : new Blob()]);
    expect(audio.length).toBe(41);
    expect(consecutive(audio)).toBe(true);
    expect(uploads).toEqual([]);
    const rows = await db.getPersistedSegmentsForSession(result.sessionId!);
    expect(rows.map((row) => [row.segmentIndex, row.isCheckpoint])).toEqual([[0, false]]);
    expect((await db.getIncompleteSessions()).map((s) => s.status)).toEqual(["uploading"]);
    await vi.waitFor(() => expect(telemetryEvents()).toEqual(["voice_record_start"]));
  });

  // One recorder runs for the whole note, cut between its fragments: a
  // 200 s note holds every fragment once, none twice and none missing.
  it("cuts a 200 s note into segments at 90 s between fragments of one recorder; each is a file of its own", async () => {
    const { r, uploads, events } = recorder();
    await r.start("item-1");
    await elapse(89_000);
    expect(uploads).toEqual([]);
    await elapse(5_000);
    expect(uploads.map(([i]) => i)).toEqual([0]);
    await elapse(106_000);
    expect(uploads.map(([i]) => i)).toEqual([0, 1]);
    const result = await whileElapsing(r.stop());
    expect(uploads.map(([i]) => i)).toEqual([0, 1, 2]);
    expect(result).toMatchObject({ mode: "multi", segmentCount: 3, pendingUploadCount: 0 });
    expect(recorders.length).toBe(1);
    const audio = await numbers(uploads.map(([, b]) => b));
    expect(audio.length).toBeGreaterThanOrEqual(200);
    expect(consecutive(audio)).toBe(true);
    for (const [, blob] of uploads) expect(await firstDecodeTime(blob)).toBe(0);
    expect(events).toEqual(["uploaded 0/1", "uploaded 1/2", "uploaded 2/3"]);
    // every segment stays on the device until the note is finalised
    expect((await db.getFinalizedSegmentsForSession(result.sessionId!)).map((row) => row.segmentIndex)).toEqual([0, 1, 2]);
  });

  it("a segment that fails 3 times (500 and 1000 ms apart) stays stored; one degraded notice per recording", async () => {
    const attempts: number[] = [];
    const { r, events } = recorder(async (index) => {
      attempts.push(Date.now());
      if (index >= 1) throw new Error("Segment upload failed (503)");
    });
    await r.start("item-1");
    await elapse(275_000);
    const result = await whileElapsing(r.stop());
    expect(result).toMatchObject({ mode: "multi", segmentCount: 1, pendingUploadCount: 3 });
    expect(attempts.length).toBe(1 + 3 * 3);
    expect([attempts[2]! - attempts[1]!, attempts[3]! - attempts[2]!]).toEqual([expect.closeTo(500, -2), expect.closeTo(1000, -2)]);
    expect(events.filter((e) => e === "degraded").length).toBe(1);
    expect(events.filter((e) => e.startsWith("local"))).toEqual(["local 1/1", "local 2/2", "local 3/3"]);
    expect(telemetryEvents().filter((e) => e === "voice_segment_upload_failed").length).toBe(3);
    expect(telemetryEvents().filter((e) => e === "voice_recording_degraded").length).toBe(1);
    expect((await db.getIncompleteSessions()).map((s) => s.status)).toEqual(["uploading"]);
    expect((await db.getFinalizedSegmentsForSession(result.sessionId!)).map((row) => row.segmentIndex)).toEqual([0, 1, 2, 3]);
  });

  it("offline, segments are stored without an upload attempt", async () => {
    const { r, uploads, events } = recorder();
    await r.start("item-1");
    network.online = false;
    await elapse(100_000);
    expect(uploads).toEqual([]);
    expect(events).toEqual(["degraded", "local 0/1"]);
  });

  it("writes a checkpoint every 60 s; a page that ends leaves it for recovery", async () => {
    const { r } = recorder();
    await r.start("item-1");
    await elapse(59_000);
    const [session] = await db.getIncompleteSessions();
    expect(await db.getPersistedSegmentsForSession(session!.id)).toEqual([]);
    await elapse(6_000);
    const rows = await db.getPersistedSegmentsForSession(session!.id);
    expect(rows.map((row) => [row.segmentIndex, row.isCheckpoint])).toEqual([[0, true]]);
    // the fragment ending at 60 s is still on its way
    expect(await numbers([rows[0]!.blob])).toEqual(Array.from({ length: 59 }, (_, i) => i + 1));
    expect(session!.status).toBe("recording");
    r.abort();
  });

  it("warns once after 30 s of near silence; a louder check restarts the stretch", async () => {
    const { r, events } = recorder();
    await r.start("item-1");
    analyser.level = 0.005;
    await elapse(20_000);
    analyser.level = 0.5;
    await elapse(1_000);
    analyser.level = 0.005;
    await elapse(29_000);
    expect(events).toEqual([]);
    await elapse(2_000);
    expect(events).toEqual(["silence"]);
    analyser.level = 0.5;
    await elapse(1_000);
    analyser.level = 0.005;
    await elapse(43_000);
    expect(events.filter((e) => e === "uploaded 0/1" || e === "silence")).toEqual(["silence", "uploaded 0/1"]);
    expect(telemetryEvents().filter((e) => e === "voice_silence_warning").length).toBe(1);
    r.abort();
  });

  it("start twice, stop without start, abort", async () => {
    const { r } = recorder();
    await expect(whileElapsing(r.stop())).rejects.toThrow("Not recording");
    await r.start("item-1");
    await expect(r.start("item-1")).rejects.toThrow("Recording already in progress");
    await elapse(125_000);
    const [session] = await db.getIncompleteSessions();
    expect((await db.getPersistedSegmentsForSession(session!.id)).map((row) => [row.segmentIndex, row.isCheckpoint])).toEqual([
      [0, false],
      [1, true],
    ]);
    r.abort();
    await elapse(1_000);
    expect(await db.getIncompleteSessions()).toEqual([]);
    expect(await db.getPersistedSegmentsForSession(session!.id)).toEqual([]);
  });

  it("stop during a rotation waits for it: every segment is counted", async () => {
    let release!: () => void;
    const { r, uploads } = recorder((index) => (index === 0 ? new Promise<void>((resolve) => (release = resolve)) : Promise.resolve()));
    await r.start("item-1");
    await elapse(94_000);
    const stopped = r.stop();
    await elapse(1_000);
    release();
    const result = await whileElapsing(stopped);
    expect(result).toMatchObject({ mode: "multi", segmentCount: 2 });
    expect(consecutive(await numbers(uploads.map(([, b]) => b)))).toBe(true);
  });

  it("stop answers once the fragment holding the release arrived, with the audio up to it, after a boundary too", async () => {
    const { r, uploads } = recorder();
    const started = Date.now();
    await r.start("item-1");
    await elapse(95_000);
    const stopped = Date.now();
    const result = await whileElapsing(r.stop(), 60_000);
    expect(recorders[0]!.stoppedAt! - stopped).toBeLessThanOrEqual(CHUNK_EVERY_MS + RELEASE_DELIVERY_MS);
    expect(result).toMatchObject({ mode: "multi", segmentCount: 2 });
    const [first, second] = await Promise.all(uploads.map(([, b]) => chunksIn([b])));
    expectWhole(first!, started, started + 89_000);
    expectWhole(second!, first!.at(-1)!.to, stopped);
  });

  // This WebKit never delivers the fragment in progress at the recorder's
  // stop, and delivers each fragment a moment after its end (later on a busy
  // page): the recorder runs on until the fragment holding the cut has
  // arrived and one was delivered RELEASE_DELIVERY_MS after the release,
  // however long after the release that is, and the note ends at the cut.
  it.each([
    [500, DELIVERY_LAG_MS, 0],
    [2_600, DELIVERY_LAG_MS, 0],
    [2_750, DELIVERY_LAG_MS, 0],
    [3_100, DELIVERY_LAG_MS, 0],
    [7_900, DELIVERY_LAG_MS, 0],
    [2_600, 700, 0],
    [3_100, 700, 0],
    [500, DELIVERY_LAG_MS, 400],
    [3_100, DELIVERY_LAG_MS, 400],
  ])("a question held %i ms (fragments delivered %i ms after their end, the timeline %i ms ahead) keeps its audio up to the release and no more", async (held, lag, ahead) => {
    FakeMediaRecorder.lagMs = lag;
    FakeMediaRecorder.aheadMs = ahead;
    const { r } = recorder();
    const started = Date.now();
    await r.start("item-1");
    await elapse(held, 50);
    const released = Date.now();
    const result = await whileElapsing(r.stop());
    const ranOn = recorders[0]!.stoppedAt! - released;
    expect(ranOn).toBeGreaterThanOrEqual(RELEASE_DELIVERY_MS);
    expect(ranOn).toBeLessThanOrEqual(CHUNK_EVERY_MS + lag + RELEASE_DELIVERY_MS);
    const samples = await chunksIn([result.mode === "single" ? result.blob : new Blob()]);
    expectWhole(samples, started, released);
    expect(samples.at(-1)!.to).toBeLessThanOrEqual(released + RELEASE_MARGIN_MS + CHUNK_EVERY_MS / SAMPLES_PER_CHUNK);
  });

  // A question asked right after the last: each note holds its own words.
  it.each([2_000, 2_350, 2_700, 2_950])("a question pressed 0.3 s after a release held %i ms is in its own note, not the last one", async (held) => {
    const first = recorder();
    await first.r.start("item-1");
    await elapse(held, 50);
    const released = Date.now();
    const firstStopped = first.r.stop();
    await elapse(300, 50);
    const second = recorder();
    await second.r.start("item-2");
    const [firstResult] = await Promise.all([whileElapsing(firstStopped), elapse(1_500, 50)]);
    const secondResult = await whileElapsing(second.r.stop());
    const heard = async (result: RecorderStopResult, from: number, to: number) =>
      (await chunksIn([result.mode === "single" ? result.blob : new Blob()])).reduce((sum, c) => sum + Math.max(0, Math.min(c.to, to) - Math.max(c.from, from)), 0);
    // the last word of the first question, and the first of the second
    expect(await heard(firstResult, released - 400, released)).toBeGreaterThanOrEqual(300);
    expect(await heard(firstResult, released + 300, released + 600)).toBeLessThanOrEqual(100);
    expect(await heard(secondResult, released + 300, released + 600)).toBeGreaterThanOrEqual(150);
  });

  // The microphone stays open until the recorder has ended: this WebKit
  // starts the next press's recorder late while one is still stopping with
  // its microphone gone.
  it("after a stop the microphone closes once the recorder has ended", async () => {
    const track = installMicrophone();
    const { r } = recorder();
    await r.start("item-1");
    await elapse(2_000);
    await whileElapsing(r.stop());
    expect(recorders[0]!.state).toBe("inactive");
    expect(track.stop).not.toHaveBeenCalled();
    await elapse(STOP_TAKES_MS);
    expect(track.stop).toHaveBeenCalled();
  });

  it.each([
    ["a fragment that can't be read is skipped", "damaged" as const, [1, 2, 4, 5, 6]],
    ["a chunk whose bytes can't be had ends the note with what came before", "unreadable" as const, [1, 2]],
  ])("%s; the stop answers and the microphone closes", async (_name, damage, kept) => {
    const track = installMicrophone();
    FakeMediaRecorder[damage].add(3);
    const { r } = recorder();
    await r.start("item-1");
    await elapse(5_500);
    const result = await whileElapsing(r.stop());
    expect(await numbers([result.mode === "single" ? result.blob : new Blob()])).toEqual(kept);
    await elapse(STOP_TAKES_MS);
    expect(track.stop).toHaveBeenCalled();
  });

  it("when nothing arrives the recorder is stopped after a bounded wait, keeping what came before", async () => {
    const { r } = recorder();
    await r.start("item-1");
    await elapse(2_500);
    recorders[0]!.silent = true;
    const released = Date.now();
    const result = await whileElapsing(r.stop());
    expect(recorders[0]!.stoppedAt! - released).toBe(STOP_WAIT_MS);
    expect(await numbers([result.mode === "single" ? result.blob : new Blob()])).toEqual([1, 2]);
  });

  // Another engine's format can't be cut between fragments: the note stays
  // one segment rather than lose or repeat audio at a cut.
  it("output that is not fragmented MP4 stays one segment to the stop", async () => {
    FakeMediaRecorder.content = (n) => `x${n};`;
    const { r, uploads } = recorder();
    await r.start("item-1");
    await elapse(95_000);
    const result = await whileElapsing(r.stop());
    expect(uploads).toEqual([]);
    expect(result.mode).toBe("single");
    const text = await (result.mode === "single" ? result.blob : new Blob()).text();
    expect(text.slice(0, 6)).toBe("x0;x1;");
    expect(text.split(";").length).toBeGreaterThanOrEqual(95);
  });

  // The release waits on the last segment's upload: it must not wait for the
  // store first. The checkpoint stays until the row is stored, so a crash
  // meanwhile still leaves the audio on the device.
  it("uploads a segment while it is stored; the checkpoint goes only once it is stored", async () => {
    const persist = db.persistSegmentBlob;
    let storeLast!: () => void;
    vi.spyOn(db, "persistSegmentBlob").mockImplementation(async (...args) => {
      if (args[2] === 2) await new Promise<void>((resolve) => (storeLast = resolve));
      return persist(...args);
    });
    const { r, uploads } = recorder();
    await r.start("item-1");
    await elapse(250_000);
    const [session] = await db.getIncompleteSessions();
    const stopped = r.stop();
    let done = false;
    void stopped.then(() => (done = true));
    await elapse(4_000);
    expect(uploads.map(([i]) => i)).toEqual([0, 1, 2]);
    expect(done).toBe(false);
    expect((await db.getPersistedSegmentsForSession(session!.id)).map((row) => [row.segmentIndex, row.isCheckpoint])).toEqual([
      [0, false],
      [1, false],
      [2, true],
    ]);
    storeLast();
    const result = await whileElapsing(stopped);
    expect(result).toMatchObject({ mode: "multi", segmentCount: 3, pendingUploadCount: 0 });
    expect((await db.getPersistedSegmentsForSession(session!.id)).map((row) => [row.segmentIndex, row.isCheckpoint])).toEqual([
      [0, false],
      [1, false],
      [2, false],
    ]);
  });

  it("stopAndKeep stores what is left and marks the session for a later upload", async () => {
    const { r, uploads } = recorder();
    await r.start("item-1");
    await elapse(10_000);
    const sessionId = await whileElapsing(r.stopAndKeep());
    expect(uploads).toEqual([]);
    expect((await db.getIncompleteSessions()).map((s) => [s.id, s.status])).toEqual([[sessionId, "uploading"]]);
    expect((await numbers((await db.getFinalizedSegmentsForSession(sessionId!)).map((row) => row.blob))).length).toBe(11);
  });

  it("stopAndKeep stores what has arrived before it waits for the audio past the release", async () => {
    const { r } = recorder();
    await r.start("item-1");
    await elapse(10_000);
    const [session] = await db.getIncompleteSessions();
    const kept = r.stopAndKeep();
    // The clock stands still: nothing past the release has arrived, as when
    // the program ends during the wait.
    await settle(10);
    const stored = await db.getPersistedSegmentsForSession(session!.id);
    expect(stored.map((row) => row.isCheckpoint)).toEqual([true]);
    expect((await numbers(stored.map((row) => row.blob))).length).toBeGreaterThanOrEqual(9);
    expect(await whileElapsing(kept)).toBe(session!.id);
    expect((await db.getPersistedSegmentsForSession(session!.id)).map((row) => row.isCheckpoint)).toEqual([false]);
  });

  // The recorder names its type only once data arrives, and need not write
  // what isTypeSupported() admitted: segments, checkpoints, the result and the
  // stored session carry the type of the data, never "" or a guess.
  it.each([
    ["no type admitted", [], "audio/mp4"],
    ["another type written", ["audio/webm"], "audio/ogg"],
  ])("types the audio as the recorder writes it (%s)", async (_, supported, writes) => {
    FakeMediaRecorder.supported = supported;
    FakeMediaRecorder.writes = writes;
    const { r, uploads } = recorder();
    await r.start("item-1");
    await elapse(95_000);
    const [session] = await db.getIncompleteSessions();
    expect(session!.mimeType).toBe(writes);
    await elapse(30_000);
    expect((await db.getPersistedSegmentsForSession(session!.id)).map((row) => [row.isCheckpoint, row.blob.type])).toEqual([
      [false, writes],
      [true, writes],
    ]);
    const result = await whileElapsing(r.stop());
    expect(result.mimeType).toBe(writes);
    expect(uploads.map(([, blob]) => blob.type)).toEqual([writes, writes]);
  });

  it.each([
    ["a platform exception", new DOMException("The device is busy", "NotReadableError"), "error NotReadableError: The device is busy"],
    ["an error object", new Error("Encoder failed"), "error Encoder failed"],
    ["anything else", undefined, "error MediaRecorder reported an error"],
  ])("an error event with %s reaches onError with its text", async (_, error, expected) => {
    const { r, events } = recorder();
    await r.start("item-1");
    recorders[0]!.dispatchEvent(Object.assign(new Event("error"), { error }));
    expect(events).toEqual([expected]);
    r.abort();
  });

  it("a segment neither stored nor uploaded is reported lost, not kept on the device", async () => {
    const persist = db.persistSegmentBlob;
    vi.spyOn(db, "persistSegmentBlob").mockImplementation(async (...args) => {
      if (args[2] === 1) throw new Error("QuotaExceededError");
      return persist(...args);
    });
    const { r, events } = recorder(async (index) => {
      if (index === 1) throw new Error("Segment upload failed (503)");
    });
    await r.start("item-1");
    await elapse(200_000);
    const result = await whileElapsing(r.stop());
    expect(events).toEqual(["uploaded 0/1", "degraded", "error Segment 2 could not be uploaded or kept on this device: its audio is lost.", "uploaded 2/2"]);
    expect(result).toMatchObject({ mode: "multi", segmentCount: 2, pendingUploadCount: 0 });
  });

  // The microphone opens at the press; the item is created meanwhile.
  it("records from the start while the item is still being created; the session takes its id", async () => {
    const { r, uploads } = recorder();
    let created!: (id: string) => void;
    const started = Date.now();
    const starting = r.start(new Promise<string>((resolve) => (created = resolve)));
    await elapse(3_000);
    expect(recorders.length).toBe(1);
    expect(await db.getIncompleteSessions()).toEqual([]);
    created("item-late");
    await whileElapsing(starting);
    await elapse(92_000);
    const result = await whileElapsing(r.stop());
    expect(result).toMatchObject({ mode: "multi", itemId: "item-late", segmentCount: 2 });
    expectWhole(await chunksIn(uploads.map(([, b]) => b)), started, started + 95_000);
  });

  it("an item that can't be created fails start and closes the microphone", async () => {
    const track = installMicrophone();
    const { r } = recorder();
    await expect(whileElapsing(r.start(Promise.reject(new Error("Create item failed (503)"))))).rejects.toThrow("Create item failed (503)");
    expect(track.stop).toHaveBeenCalled();
    expect(r.isRecording()).toBe(false);
    expect(await db.getIncompleteSessions()).toEqual([]);
  });

  it("a refused microphone fails start after the start event, with no session", async () => {
    installMicrophone({ refuse: true });
    const { r } = recorder();
    await expect(r.start("item-1")).rejects.toThrow("Permission denied");
    await elapse(10);
    await vi.waitFor(() => expect(telemetryEvents()).toEqual(["voice_record_start"]));
    expect(await db.getIncompleteSessions()).toEqual([]);
  });
});
