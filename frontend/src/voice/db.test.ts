// @vitest-environment node
// (jsdom turns a stored Blob into a plain object and would hide lost audio)
import { beforeEach, describe, expect, it } from "vitest";
import { freshDatabase } from "../test/voiceFakes";
import * as db from "./db";

beforeEach(freshDatabase);

function openRaw(version?: number, upgrade?: (db: IDBDatabase) => void): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(db.DB_NAME, version);
    request.onupgradeneeded = () => upgrade?.(request.result);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

async function schema() {
  const raw = await openRaw();
  const tx = raw.transaction(["sessions", "segments"], "readonly");
  const shape = Object.fromEntries(
    ["sessions", "segments"].map((name) => {
      const store = tx.objectStore(name);
      const indexes = [...store.indexNames].map((index) => [index, store.index(index).keyPath, store.index(index).unique]);
      return [name, { keyPath: store.keyPath, indexes }];
    }),
  );
  const version = raw.version;
  raw.close();
  return { version, shape };
}

const VERSION_2 = {
  version: 2,
  shape: {
    sessions: { keyPath: "id", indexes: [["createdAt", "createdAt", false], ["itemId", "itemId", false], ["status", "status", false]] },
    segments: {
      keyPath: "id",
      indexes: [
        ["createdAt", "createdAt", false],
        ["itemId", "itemId", false],
        ["segmentIndex", "segmentIndex", false],
        ["sessionId", "sessionId", false],
        ["uploaded", "uploaded", false],
      ],
    },
  },
};

const audio = (text: string) => new Blob([text], { type: "audio/mp4" });

async function stored(): Promise<boolean> {
  return (await indexedDB.databases()).some((info) => info.name === db.DB_NAME);
}

async function recordingWithAudio(itemId: string): Promise<string> {
  const { sessionId } = await db.createRecordingSession(itemId, "audio/mp4");
  await db.persistSegmentBlob(sessionId, itemId, 0, audio(itemId));
  await db.persistCheckpointBlob(sessionId, itemId, 1, audio(`${itemId} checkpoint`));
  return sessionId;
}

async function storedAudio(sessionId: string): Promise<string[]> {
  return Promise.all((await db.getPersistedSegmentsForSession(sessionId)).map((row) => row.blob.text()));
}

// Lets the database's own scheduling (setImmediate) run one round.
const nextTask = () => new Promise<void>((resolve) => setImmediate(resolve));

describe("voice-note database", () => {
  it("has the stores, key paths and non-unique indexes of version 2", async () => {
    await db.createRecordingSession("item-1", "audio/mp4");
    expect(await schema()).toEqual(VERSION_2);
  });

  it("stores sessions and segments under their row ids, audio as blobs, sorted by index", async () => {
    const { sessionId } = await db.createRecordingSession("item-1", "audio/mp4");
    expect(sessionId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await db.persistSegmentBlob(sessionId, "item-1", 2, audio("two"));
    await db.persistSegmentBlob(sessionId, "item-1", 0, audio("zero"));
    await db.persistCheckpointBlob(sessionId, "item-1", 1, audio("first checkpoint"));
    await db.persistCheckpointBlob(sessionId, "item-1", 3, audio("checkpoint"));

    const rows = await db.getPersistedSegmentsForSession(sessionId);
    expect(rows.map((row) => [row.id, row.segmentIndex, row.isCheckpoint, row.uploaded, row.itemId])).toEqual([
      [db.segmentRowId(sessionId, 0), 0, false, false, "item-1"],
      [db.segmentRowId(sessionId, 2), 2, false, false, "item-1"],
      [db.checkpointRowId(sessionId), 3, true, false, "item-1"],
    ]);
    expect(db.segmentRowId("s", 12)).toBe("s:12");
    expect(db.checkpointRowId("s")).toBe("checkpoint:s");
    const checkpoint = rows[2]!.blob;
    expect(checkpoint).toBeInstanceOf(Blob);
    expect(checkpoint.type).toBe("audio/mp4");
    expect(await checkpoint.text()).toBe("checkpoint");
    expect((await db.getFinalizedSegmentsForSession(sessionId)).map((row) => row.segmentIndex)).toEqual([0, 2]);

    const [session] = await db.getIncompleteSessions();
    expect(session).toMatchObject({ id: sessionId, itemId: "item-1", status: "recording", mimeType: "audio/mp4", serverItemPending: false });
  });

  // A slow store of segment 0 must not take the checkpoint of segment 1,
  // the only copy of what was said after segment 0.
  it("a stored segment removes only a checkpoint it holds the audio of", async () => {
    const { sessionId } = await db.createRecordingSession("item-1", "audio/mp4");
    await db.persistCheckpointBlob(sessionId, "item-1", 1, audio("later"));
    await db.removeCheckpointCoveredBy(sessionId, 0);
    expect((await db.getPersistedSegmentsForSession(sessionId)).map((row) => [row.segmentIndex, row.isCheckpoint])).toEqual([[1, true]]);
    await db.removeCheckpointCoveredBy(sessionId, 1);
    expect(await db.getPersistedSegmentsForSession(sessionId)).toEqual([]);
    await db.removeCheckpointCoveredBy("nobody", 3);
  });

  it("updates, removes and clears; missing rows are no failure", async () => {
    const { sessionId } = await db.createRecordingSession("item-1", "audio/mp4");
    const other = (await db.createRecordingSession("item-2", "audio/mp4")).sessionId;
    await db.persistSegmentBlob(sessionId, "item-1", 0, audio("a"));
    await db.persistSegmentBlob(other, "item-2", 0, audio("b"));
    await db.persistCheckpointBlob(sessionId, "item-1", 1, audio("c"));

    await db.removeCheckpoint("nobody");
    await db.removePersistedSegment("nobody", 4);
    await db.updateSessionStatus("nobody", "uploading");
    expect(await db.getPersistedSegmentsForSession("nobody")).toEqual([]);
    expect(await db.getFinalizedSegmentsForSession("nobody")).toEqual([]);
    expect((await db.getIncompleteSessions()).map((s) => s.id).sort()).toEqual([sessionId, other].sort());

    await db.updateSessionStatus(other, "complete");
    expect((await db.getIncompleteSessions()).map((s) => s.id)).toEqual([sessionId]);
    await db.updateSessionStatus(sessionId, "uploading");
    expect((await db.getIncompleteSessions())[0]!.status).toBe("uploading");

    await db.clearRecordingSession(sessionId);
    expect(await db.getPersistedSegmentsForSession(sessionId)).toEqual([]);
    expect((await db.getPersistedSegmentsForSession(other)).length).toBe(1);
    expect(await db.getIncompleteSessions()).toEqual([]);
  });

  it("opens a version-1 database holding both stores without touching its rows", async () => {
    const old = await openRaw(1, (raw) => {
      raw.createObjectStore("sessions", { keyPath: "id" }).createIndex("status", "status");
      raw.createObjectStore("segments", { keyPath: "id" }).createIndex("sessionId", "sessionId");
    });
    await new Promise<void>((resolve) => {
      const tx = old.transaction("sessions", "readwrite");
      tx.objectStore("sessions").put({ id: "old", itemId: "i", status: "uploading", createdAt: 1, mimeType: "audio/webm" });
      tx.oncomplete = () => resolve();
    });
    old.close();
    expect((await db.getIncompleteSessions()).map((s) => s.id)).toEqual(["old"]);
    const { version, shape } = await schema();
    expect(version).toBe(2);
    expect(shape.sessions!.indexes).toEqual([["status", "status", false]]);
  });

  it("a database stored at a newer version fails every operation", async () => {
    (await openRaw(3, (raw) => raw.createObjectStore("sessions", { keyPath: "id" }))).close();
    await expect(db.getIncompleteSessions()).rejects.toMatchObject({ name: "VersionError" });
  });

  it("exists only while it holds rows", async () => {
    expect(typeof indexedDB.databases).toBe("function");

    // A page that only looks for unfinished notes creates nothing.
    expect(await db.getIncompleteSessions()).toEqual([]);
    expect(await stored()).toBe(false);

    // Clearing one of two recordings keeps the other's audio and the database.
    const first = await recordingWithAudio("item-1");
    const second = await recordingWithAudio("item-2");
    await db.clearRecordingSession(first);
    expect(await storedAudio(second)).toEqual(["item-2", "item-2 checkpoint"]);
    expect(await stored()).toBe(true);

    // A segment that arrived after its recording was cleared still counts.
    await db.persistSegmentBlob(first, "item-1", 5, audio("late"));
    await db.clearRecordingSession(second);
    expect(await storedAudio(first)).toEqual(["late"]);

    // Clearing the last rows removes it; the next recording brings it back whole.
    await db.clearRecordingSession(first);
    expect(await stored()).toBe(false);
    const third = await recordingWithAudio("item-3");
    expect(await storedAudio(third)).toEqual(["item-3", "item-3 checkpoint"]);
    expect(await schema()).toEqual(VERSION_2);
  });

  it("without a way to list databases, looks by opening as before", async () => {
    Object.defineProperty(indexedDB, "databases", { value: undefined, configurable: true });
    try {
      expect(await db.getIncompleteSessions()).toEqual([]);
    } finally {
      delete (indexedDB as { databases?: unknown }).databases;
    }
    expect(await stored()).toBe(true);
  });

  it("a recording started at any moment of another's clear keeps its audio", async () => {
    // Every round of the database's scheduling during the clear, the removal
    // of the emptied database included, is a moment the new recording starts.
    for (let rounds = 0, clearRunning = true; clearRunning; rounds++) {
      await freshDatabase();
      const old = (await db.createRecordingSession("old", "audio/mp4")).sessionId;
      let clearDone = false;
      const clear = db.clearRecordingSession(old).then(() => {
        clearDone = true;
      });
      for (let round = 0; round < rounds && !clearDone; round++) await nextTask();
      clearRunning = !clearDone;
      const recording = recordingWithAudio("new");
      const [, sessionId] = await Promise.all([clear, recording]);
      expect((await db.getIncompleteSessions()).map((s) => s.itemId), `started after ${rounds} rounds`).toEqual(["new"]);
      expect(await storedAudio(sessionId)).toEqual(["new", "new checkpoint"]);
    }
  });

  it("a removal held up by another open connection neither hangs the clear nor loses the next recording", async () => {
    const { sessionId } = await db.createRecordingSession("old", "audio/mp4");
    const other = await openRaw();
    await db.clearRecordingSession(sessionId);
    const recording = recordingWithAudio("new");
    other.close();
    expect(await storedAudio(await recording)).toEqual(["new", "new checkpoint"]);
    expect((await db.getIncompleteSessions()).map((s) => s.itemId)).toEqual(["new"]);
  });
});
