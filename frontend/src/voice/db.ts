// The page's own store of voice-note audio. Audio stays here from the moment
// it is recorded until the service has it, so a lost network, a failed upload
// or a closed window never loses what the user said. Only this page reads it.

export const DB_NAME = "shotharbor-recording";
export const DB_VERSION = 2;
const SESSIONS = "sessions";
const SEGMENTS = "segments";

export type SessionStatus = "recording" | "uploading" | "complete";

export interface SessionRow {
  id: string;
  itemId: string;
  createdAt: number;
  status: SessionStatus;
  mimeType: string;
  serverItemPending: boolean;
}

export interface SegmentRow {
  id: string;
  sessionId: string;
  itemId: string;
  segmentIndex: number;
  blob: Blob;
  uploaded: boolean;
  createdAt: number;
  isCheckpoint: boolean;
}

export function segmentRowId(sessionId: string, index: number): string {
  return `${sessionId}:${index}`;
}

export function checkpointRowId(sessionId: string): string {
  return `checkpoint:${sessionId}`;
}

function openDatabase(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(DB_NAME, DB_VERSION);
    request.onupgradeneeded = () => {
      const db = request.result;
      // Stores that exist are left as they are: their rows are someone's audio.
      if (!db.objectStoreNames.contains(SESSIONS)) {
        const store = db.createObjectStore(SESSIONS, { keyPath: "id" });
        for (const field of ["itemId", "status", "createdAt"]) store.createIndex(field, field, { unique: false });
      }
      if (!db.objectStoreNames.contains(SEGMENTS)) {
        const store = db.createObjectStore(SEGMENTS, { keyPath: "id" });
        for (const field of ["sessionId", "itemId", "segmentIndex", "uploaded", "createdAt"]) {
          store.createIndex(field, field, { unique: false });
        }
      }
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
    request.onblocked = () => reject(new Error("The voice-note database is in use by an older page"));
  });
}

// Runs one transaction on an open connection. It completes with the body's
// value once the transaction committed, so a caller that goes on knows the
// write is on disk; a failed request inside a read fails it at once.
function transact<T>(
  db: IDBDatabase,
  storeNames: string[],
  mode: IDBTransactionMode,
  body: (tx: IDBTransaction, fail: (error: unknown) => void) => () => T,
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const tx = db.transaction(storeNames, mode);
    let failed = false;
    const fail = (error: unknown) => {
      if (failed) return;
      failed = true;
      reject(error);
      try {
        tx.abort();
      } catch {
        // already finished
      }
    };
    const result = body(tx, fail);
    tx.oncomplete = () => {
      if (!failed) resolve(result());
    };
    tx.onerror = () => fail(tx.error ?? new Error("Voice-note database transaction failed"));
    tx.onabort = () => fail(tx.error ?? new Error("Voice-note database transaction aborted"));
  });
}

async function withDatabase<T>(use: (db: IDBDatabase) => Promise<T>): Promise<T> {
  const db = await openDatabase();
  try {
    return await use(db);
  } finally {
    db.close();
  }
}

// Merely having the database costs every user memory (the webview loads its
// storage engine for it), also those who never record, so it is removed once
// empty and reads never create it. Where the engine can't list databases we
// open, and so create, it as before.
async function databaseExists(): Promise<boolean> {
  if (typeof indexedDB.databases !== "function") return true;
  const found = await indexedDB.databases().catch(() => null);
  return found === null || found.some((info) => info.name === DB_NAME);
}

// The removal of the empty database must never meet a write: the write's row
// would go with it. Steps wait while a removal is being decided or done, and
// a removal is only tried while no step runs.
let stepsRunning = 0;
let removing: Promise<void> | null = null;

// One step = one transaction on one store. A step given `absent` answers it
// when the database does not exist, without creating it.
async function step<T>(
  storeName: string,
  mode: IDBTransactionMode,
  body: (store: IDBObjectStore, fail: (error: unknown) => void) => () => T,
  absent?: () => T,
): Promise<T> {
  while (removing) await removing;
  stepsRunning += 1;
  try {
    if (absent && !(await databaseExists())) return absent();
    return await withDatabase((db) => transact(db, [storeName], mode, (tx, fail) => body(tx.objectStore(storeName), fail)));
  } finally {
    stepsRunning -= 1;
  }
}

function countRows(db: IDBDatabase): Promise<number> {
  // Both stores in one transaction, so the two counts see the same moment.
  return transact(db, [SESSIONS, SEGMENTS], "readonly", (tx, fail) => {
    const counts = [SESSIONS, SEGMENTS].map((name) => {
      const request = tx.objectStore(name).count();
      request.onerror = () => fail(request.error);
      return request;
    });
    return () => counts.reduce((sum, request) => sum + request.result, 0);
  });
}

async function deleteWhenEmpty(): Promise<void> {
  if ((await withDatabase(countRows)) > 0) return;
  await new Promise<void>((resolve, reject) => {
    const request = indexedDB.deleteDatabase(DB_NAME);
    request.onsuccess = () => resolve();
    request.onerror = () => reject(request.error);
    // Another page's connection holds the removal up. Opens made after it wait
    // behind it and then find a new, empty database, so our steps may go on.
    request.onblocked = () => resolve();
  });
}

// Removes the database when no rows are left. Skipped while any step runs; a
// later clear tries again. A removal that fails leaves the empty database.
function removeIfEmpty(): Promise<void> {
  if (stepsRunning > 0 || removing) return Promise.resolve();
  removing = deleteWhenEmpty()
    .catch(() => undefined)
    .finally(() => {
      removing = null;
    });
  return removing;
}

function put(storeName: string, value: object): Promise<void> {
  return step(storeName, "readwrite", (store) => {
    store.put(value);
    return () => undefined;
  });
}

function remove(storeName: string, key: string): Promise<void> {
  return step(storeName, "readwrite", (store) => {
    store.delete(key);
    return () => undefined;
  });
}

function collect<T>(storeName: string, open: (store: IDBObjectStore) => IDBRequest<IDBCursorWithValue | null>): Promise<T[]> {
  return step(
    storeName,
    "readonly",
    (store, fail) => {
      const rows: T[] = [];
      const request = open(store);
      request.onsuccess = () => {
        const cursor = request.result;
        if (cursor) {
          rows.push(cursor.value as T);
          cursor.continue();
        }
      };
      request.onerror = () => fail(request.error);
      return () => rows;
    },
    () => [],
  );
}

export async function createRecordingSession(itemId: string, mimeType: string, options?: { serverItemPending?: boolean }): Promise<{ sessionId: string }> {
  const row: SessionRow = {
    id: crypto.randomUUID(),
    itemId,
    createdAt: Date.now(),
    status: "recording",
    mimeType,
    serverItemPending: options?.serverItemPending ?? false,
  };
  await put(SESSIONS, row);
  return { sessionId: row.id };
}

function segmentRow(sessionId: string, itemId: string, segmentIndex: number, blob: Blob, isCheckpoint: boolean): SegmentRow {
  return {
    id: isCheckpoint ? checkpointRowId(sessionId) : segmentRowId(sessionId, segmentIndex),
    sessionId,
    itemId,
    segmentIndex,
    blob,
    uploaded: false,
    createdAt: Date.now(),
    isCheckpoint,
  };
}

export function persistSegmentBlob(sessionId: string, itemId: string, segmentIndex: number, blob: Blob): Promise<void> {
  return put(SEGMENTS, segmentRow(sessionId, itemId, segmentIndex, blob, false));
}

export function persistCheckpointBlob(sessionId: string, itemId: string, segmentIndex: number, blob: Blob): Promise<void> {
  return put(SEGMENTS, segmentRow(sessionId, itemId, segmentIndex, blob, true));
}

export function removeCheckpoint(sessionId: string): Promise<void> {
  return remove(SEGMENTS, checkpointRowId(sessionId));
}

// Removes the checkpoint only when the stored segment `segmentIndex` holds
// its audio: a checkpoint of a later segment is the only copy of that audio.
export function removeCheckpointCoveredBy(sessionId: string, segmentIndex: number): Promise<void> {
  return step(SEGMENTS, "readwrite", (store, fail) => {
    const request = store.get(checkpointRowId(sessionId));
    request.onsuccess = () => {
      const row = request.result as SegmentRow | undefined;
      if (row && row.segmentIndex <= segmentIndex) store.delete(row.id);
    };
    request.onerror = () => fail(request.error);
    return () => undefined;
  });
}

export function removePersistedSegment(sessionId: string, segmentIndex: number): Promise<void> {
  return remove(SEGMENTS, segmentRowId(sessionId, segmentIndex));
}

function getSession(sessionId: string): Promise<SessionRow | undefined> {
  return step(
    SESSIONS,
    "readonly",
    (store, fail) => {
      let row: SessionRow | undefined;
      const request = store.get(sessionId);
      request.onsuccess = () => {
        row = request.result as SessionRow | undefined;
      };
      request.onerror = () => fail(request.error);
      return () => row;
    },
    () => undefined,
  );
}

async function updateSession(sessionId: string, changes: Partial<Pick<SessionRow, "status" | "mimeType">>): Promise<void> {
  const row = await getSession(sessionId);
  if (row) await put(SESSIONS, { ...row, ...changes });
}

export function updateSessionStatus(sessionId: string, status: SessionStatus): Promise<void> {
  return updateSession(sessionId, { status });
}

export function updateSessionMimeType(sessionId: string, mimeType: string): Promise<void> {
  return updateSession(sessionId, { mimeType });
}

export async function getPersistedSegmentsForSession(sessionId: string): Promise<SegmentRow[]> {
  const rows = await collect<SegmentRow>(SEGMENTS, (store) => store.index("sessionId").openCursor(IDBKeyRange.only(sessionId)));
  // Array sort is stable: rows of equal index keep the index's order.
  return rows.sort((a, b) => a.segmentIndex - b.segmentIndex);
}

export async function getFinalizedSegmentsForSession(sessionId: string): Promise<SegmentRow[]> {
  return (await getPersistedSegmentsForSession(sessionId)).filter((row) => !row.isCheckpoint);
}

// Not one transaction: a failure midway leaves the rest, and the session row,
// for a later clear to finish. The last clear takes the database with it.
export async function clearRecordingSession(sessionId: string): Promise<void> {
  const rows = await collect<SegmentRow>(SEGMENTS, (store) => store.index("sessionId").openCursor(IDBKeyRange.only(sessionId)));
  for (const row of rows) await remove(SEGMENTS, row.id);
  await remove(SESSIONS, sessionId);
  await removeIfEmpty();
}

export async function getIncompleteSessions(): Promise<SessionRow[]> {
  const rows = await collect<SessionRow>(SESSIONS, (store) => store.openCursor());
  return rows.filter((row) => row.status === "recording" || row.status === "uploading");
}
