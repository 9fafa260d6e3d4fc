import "fake-indexeddb/auto";
import { vi } from "vitest";
import { fakeBackend } from "./fakeBackend";
import { settle } from "./fakeBridge";
import { box, initSegment, join, moof, sizedFragment, u32 } from "./mp4";

// Stand-ins for what the voice code uses of the page: the microphone, the
// media recorder, the audio analyser, the service (fetch) and the backend.
// The database is fake-indexeddb, in the node environment, where a stored
// Blob comes back as a Blob.

// Like this WebKit's, the fake recorder writes fragmented MP4: the header,
// then a fragment a second (CHUNK_EVERY_MS) of SAMPLES_PER_CHUNK samples with
// their durations and sizes, each fragment delivered DELIVERY_LAG_MS after
// its end. Every sample's data is its fragment's number and the stretch of
// time it holds (ms on the fake clock), so a test can see that audio arrived
// whole and in order, and where a note was cut: "c1@0-100;c1@100-200;...".
let chunkCounter = 0;
export const recorders: FakeMediaRecorder[] = [];
export const microphoneRequests: unknown[] = [];

export const CHUNK_EVERY_MS = 1000;
export const DELIVERY_LAG_MS = 200;
export const SAMPLES_PER_CHUNK = 10;
// ...and answers a stop about 2.2 s later.
export const STOP_TAKES_MS = 2200;

// Like this WebKit, the recorder names its type only once data arrives: its
// `mimeType` is "" after start(). `writes` is what it really records, which
// need not be a type isTypeSupported() admits to. Like this WebKit too, what
// it has not delivered when it stops (the fragment in progress, and one that
// ended less than DELIVERY_LAG_MS before) never reaches the page, and its
// last header comes again, with no data. `content`, when set, replaces the
// fragments (the n-th chunk of this recorder), as another engine's format.
// `lagMs` is how long after its end a fragment is delivered (a busy page
// hears later); the fragments numbered in `damaged` come out as a fragment
// that can't be read, and those in `unreadable` as a chunk whose bytes can't
// be had.
export class FakeMediaRecorder extends EventTarget {
  static supported = ["audio/mp4"];
  static writes = "audio/mp4";
  static content: ((n: number) => BlobPart) | null = null;
  static lagMs = DELIVERY_LAG_MS;
  // how far its timeline runs ahead of the clock: the sound server held this
  // much sound when it started, which its first fragment holds besides
  static aheadMs = 0;
  static damaged = new Set<number>();
  static unreadable = new Set<number>();
  static isTypeSupported(type: string) {
    return FakeMediaRecorder.supported.includes(type);
  }
  state: "inactive" | "recording" = "inactive";
  mimeType = "";
  silent = false;
  startedAt = 0;
  stoppedAt: number | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private deliveries = new Set<ReturnType<typeof setTimeout>>();
  private fragmentFrom = 0;
  private emitted = 0;
  constructor(_stream: unknown, _options?: { mimeType?: string }) {
    super();
    recorders.push(this);
  }
  private deliver(part: BlobPart, unreadable = false) {
    if (!this.silent) this.mimeType = FakeMediaRecorder.writes;
    const data = this.silent ? new Blob([]) : new (unreadable ? UnreadableBlob : Blob)([part], { type: this.mimeType });
    this.dispatchEvent(Object.assign(new Event("dataavailable"), { data }));
  }
  private later(part: BlobPart, unreadable = false) {
    const timer = setTimeout(() => {
      this.deliveries.delete(timer);
      this.deliver(part, unreadable);
    }, FakeMediaRecorder.lagMs);
    this.deliveries.add(timer);
  }
  private emit() {
    const now = Date.now();
    if (FakeMediaRecorder.content) {
      this.later(FakeMediaRecorder.content(this.emitted++));
      return;
    }
    const n = ++chunkCounter;
    const bytes = FakeMediaRecorder.damaged.has(n) ? damagedFragment() : this.fragment(n, this.fragmentFrom, now);
    const part = this.emitted++ === 0 ? new Blob([initSegment(1000), bytes]) : new Blob([bytes]);
    this.fragmentFrom = now;
    this.later(part, FakeMediaRecorder.unreadable.has(n));
  }
  private fragment(n: number, from: number, to: number) {
    const samples: Array<[number, Uint8Array]> = [];
    for (let k = 0; k < SAMPLES_PER_CHUNK; k++) {
      const [begin, end] = [k, k + 1].map((i) => from + Math.round(((to - from) * i) / SAMPLES_PER_CHUNK));
      samples.push([end! - begin!, new TextEncoder().encode(`c${n}@${begin}-${end};`)]);
    }
    return sizedFragment(from - (this.startedAt - FakeMediaRecorder.aheadMs), samples);
  }
  start(_timeslice?: number) {
    this.state = "recording";
    this.startedAt = Date.now();
    this.fragmentFrom = this.startedAt - FakeMediaRecorder.aheadMs;
    this.timer = setInterval(() => this.emit(), CHUNK_EVERY_MS);
  }
  stop() {
    if (this.state === "inactive") throw Object.assign(new Error("The recorder is inactive"), { name: "InvalidStateError" });
    if (this.timer) clearInterval(this.timer);
    for (const delivery of this.deliveries) clearTimeout(delivery);
    this.state = "inactive";
    this.stoppedAt = Date.now();
    setTimeout(() => {
      if (!FakeMediaRecorder.content && this.emitted > 0) this.deliver(moof(0));
      this.dispatchEvent(new Event("stop"));
    }, STOP_TAKES_MS);
  }
}

// A fragment whose track run ends before its fields.
function damagedFragment() {
  return join(box("moof", box("mfhd", u32(0, 1)), box("traf", box("trun"))), box("mdat", u32(0)));
}

class UnreadableBlob extends Blob {
  override arrayBuffer(): Promise<ArrayBuffer> {
    return Promise.reject(new DOMException("The blob could not be read", "NotReadableError"));
  }
}

// The numbered samples in blobs, in order, with the time each holds.
export async function chunksIn(blobs: Blob[]): Promise<Array<{ n: number; from: number; to: number }>> {
  const text = (await Promise.all(blobs.map(async (b) => Buffer.from(await b.arrayBuffer()).toString("latin1")))).join("");
  return [...text.matchAll(/c(\d+)@(\d+)-(\d+);/g)].map((m) => ({ n: Number(m[1]), from: Number(m[2]), to: Number(m[3]) }));
}

export const analyser = { level: 0.5 };

class FakeAudioContext {
  createAnalyser() {
    return {
      fftSize: 0,
      getByteTimeDomainData(buffer: Uint8Array) {
        // alternating samples around the middle give an RMS of `level`
        buffer.forEach((_, i) => (buffer[i] = 128 + (i % 2 === 0 ? 1 : -1) * Math.round(analyser.level * 128)));
      },
    };
  }
  createMediaStreamSource() {
    return { connect() {} };
  }
  close() {
    return Promise.resolve();
  }
}

export const network = { online: true };

export function installMicrophone(options: { refuse?: boolean } = {}) {
  chunkCounter = 0;
  recorders.length = 0;
  FakeMediaRecorder.supported = ["audio/mp4"];
  FakeMediaRecorder.writes = "audio/mp4";
  FakeMediaRecorder.content = null;
  FakeMediaRecorder.lagMs = DELIVERY_LAG_MS;
  FakeMediaRecorder.aheadMs = 0;
  FakeMediaRecorder.damaged = new Set();
  FakeMediaRecorder.unreadable = new Set();
  microphoneRequests.length = 0;
  network.online = true;
  analyser.level = 0.5;
  const track = Object.assign(new EventTarget(), { stop: vi.fn() });
  vi.stubGlobal("MediaRecorder", FakeMediaRecorder);
  vi.stubGlobal("AudioContext", FakeAudioContext);
  vi.stubGlobal("navigator", {
    get onLine() {
      return network.online;
    },
    mediaDevices: {
      getUserMedia: vi.fn(async (constraints: unknown) => {
        microphoneRequests.push(constraints);
        if (options.refuse) throw new Error("NotAllowedError: Permission denied");
        return { getAudioTracks: () => [track], getTracks: () => [track] };
      }),
    },
  });
  return track;
}

export interface ServiceRequest {
  method: string;
  path: string;
  body: Record<string, unknown> | null;
  keepalive: boolean;
  authorization: string;
}

type Route = (request: ServiceRequest) => { status?: number; body?: unknown } | undefined;

// The service as fetch sees it: answers by the first route that answers,
// otherwise 200 with the defaults below; records every request.
export function fakeService(routes: Route[] = []) {
  const requests: ServiceRequest[] = [];
  let pathCounter = 0;
  const fetchFn = vi.fn(async (url: string, init: RequestInit = {}) => {
    const request: ServiceRequest = {
      method: init.method ?? "GET",
      path: new URL(url).pathname,
      body: typeof init.body === "string" ? (JSON.parse(init.body) as Record<string, unknown>) : null,
      keepalive: init.keepalive === true,
      authorization: new Headers(init.headers).get("Authorization") ?? "",
    };
    requests.push(request);
    let answer = routes.map((route) => route(request)).find((a) => a !== undefined);
    if (!answer) {
      if (request.path.endsWith("/api/v1/items")) answer = { body: { id: "item-1" } };
      else if (request.path.endsWith("/voice-segment")) answer = { body: { path: `seg/${request.body?.segment_index}-${++pathCounter}` } };
      else if (request.path.endsWith("/voice-manifest")) answer = { body: { path: "manifest.json" } };
      else answer = { body: {} };
    }
    const text = typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body ?? {});
    return new Response(text, { status: answer.status ?? 200 });
  });
  vi.stubGlobal("fetch", fetchFn);
  const voice = () => requests.filter((r) => !r.path.endsWith("-telemetry"));
  const telemetry = () => requests.filter((r) => r.path.endsWith("-telemetry")).map((r) => r.body);
  const segments = () => voice().filter((r) => r.path.endsWith("/voice-segment"));
  const decode = (b64: unknown) => Buffer.from(String(b64), "base64").toString();
  return { requests, voice, telemetry, segments, decode };
}

// The backend's side: the account's API base and key, and the settings.
export function installBackend(table: Record<string, unknown> = {}) {
  vi.stubGlobal("window", globalThis);
  return fakeBackend({
    get_api_config: { apiBase: "https://api.example.test/", apiKey: "sk-test", connected: true, isOnline: true },
    get_settings: { capturePrivate: false },
    ...table,
  });
}

export async function freshDatabase() {
  await new Promise<void>((resolve, reject) => {
    const request = indexedDB.deleteDatabase("shotharbor-recording");
    request.onsuccess = () => resolve();
    request.onerror = () => reject(request.error);
  });
}

// Fake timers for the recorder's clocks; the database's own scheduling
// (setImmediate) stays real.
export function useRecorderClock() {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
}

// Moves the clock in steps, letting the database and promises run between.
export async function elapse(ms: number, step = 250) {
  for (let done = 0; done < ms; done += step) {
    await vi.advanceTimersByTimeAsync(Math.min(step, ms - done));
    await settle(3);
  }
}

// Awaits work that itself waits on the (fake) clock, moving it meanwhile.
export async function whileElapsing<T>(work: Promise<T>, limitMs = 60_000): Promise<T> {
  let done = false;
  const tracked = work.finally(() => {
    done = true;
  });
  tracked.catch(() => undefined);
  for (let spent = 0; !done && spent < limitMs; spent += 250) await elapse(250);
  return tracked;
}
