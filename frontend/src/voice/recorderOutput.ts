import { FragmentReader, hasSampleData, type Fragment } from "./fmp4";
import { assembleFragments, cutFragment } from "./fragmentCut";

// One platform recorder's output, read in the order it was delivered: its
// fragments not yet in a segment (or, when it is not fragmented MP4, its
// chunks as they came), how far its timeline has been written and when each
// fragment arrived. A chunk that can't be read ends the reading: what was read
// before it is kept, and nothing more is waited for.

export class RecorderOutput {
  private readonly reader = new FragmentReader();
  private fragments: Fragment[] = [];
  private opaqueChunks: Blob[] = [];
  private reading: Promise<void> = Promise.resolve();
  private readonly listeners = new Set<() => void>();
  private closed = false;
  // How far the recording's timeline has been written (seconds), and when
  // the latest fragment arrived (ms since the epoch).
  recordedUpTo = -Infinity;
  lastArrival = 0;
  // The soonest any fragment arrived after its end, counting the timeline
  // from the recorder's start on the clock (ms).
  soonestArrival = Infinity;

  constructor(readonly startedAt: number) {}

  // Takes a chunk as it is delivered; it is read after the ones before it.
  push(chunk: Blob, arrivedAt = Date.now()): void {
    this.reading = this.reading.then(async () => {
      if (this.closed || this.ended) return;
      let fragments: Fragment[];
      try {
        fragments = this.reader.push(new Uint8Array(await chunk.arrayBuffer()));
      } catch {
        this.reader.unreadable = true;
        this.notify();
        return;
      }
      if (this.closed) return;
      // Kept as they came until the output is known to be fragmented MP4.
      if (this.reader.opaque || this.reader.init === null) this.opaqueChunks.push(chunk);
      else this.opaqueChunks = [];
      for (const fragment of fragments) {
        this.fragments.push(fragment);
        this.recordedUpTo = Math.max(this.recordedUpTo, fragment.end ?? fragment.start ?? -Infinity);
        if (fragment.end !== null) this.soonestArrival = Math.min(this.soonestArrival, arrivedAt - this.startedAt - fragment.end * 1000);
      }
      if (fragments.length > 0) this.lastArrival = arrivedAt;
      if (fragments.length > 0 || this.ended) this.notify();
    });
  }

  // Settles once every chunk pushed so far has been read; never fails.
  read(): Promise<void> {
    return this.reading;
  }

  // Output that is not fragmented MP4 can be neither cut nor timed.
  get opaque(): boolean {
    return this.reader.opaque;
  }

  // Nothing more will be read: a chunk could not be.
  get ended(): boolean {
    return this.reader.unreadable;
  }

  get timed(): boolean {
    return !this.opaque && this.recordedUpTo > -Infinity;
  }

  // Calls `listener` after each chunk that brought fragments or ended the
  // reading; answers how to stop listening.
  listen(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }

  // The fragments read so far, as a file of their own, taken out of the
  // output: the next segment begins with the fragment after them. Null when
  // there are none, or when the output can't be cut.
  takeSegment(type: string): Blob | null {
    const init = this.reader.init;
    if (this.opaque || !init || this.fragments.length === 0) return null;
    const blob = new Blob([assembleFragments(init, this.fragments)], { type });
    this.fragments = [];
    return blob;
  }

  // The audio not yet in a segment, as a file of its own; with `until`
  // (seconds on the timeline), only what begins before it.
  async audio(type: string, until?: number): Promise<Blob> {
    if (this.opaque) return audioOf(this.opaqueChunks, type);
    const init = this.reader.init;
    const fragments = until === undefined ? this.fragments : fragmentsUntil(this.fragments, this.reader, until);
    if (!init || fragments.length === 0) return new Blob([], { type });
    return new Blob([assembleFragments(init, fragments)], { type });
  }

  // Drops what was read; chunks still on their way are not read.
  close(): void {
    this.closed = true;
    this.fragments = [];
    this.opaqueChunks = [];
    this.listeners.clear();
  }
}

// The fragments up to a moment on the timeline, the last one cut there.
function fragmentsUntil(fragments: Fragment[], reader: FragmentReader, until: number): Fragment[] {
  const kept: Fragment[] = [];
  for (const fragment of fragments) {
    const cut = cutFragment(fragment, reader.track, until);
    if (cut) kept.push(cut);
    if (cut !== fragment) break;
  }
  return kept;
}

// Output that is not fragmented MP4 (another engine's) can't be read by
// fragment: it holds audio when it holds more than the container's headers.
async function audioOf(chunks: Blob[], type: string): Promise<Blob> {
  const blob = new Blob(chunks, { type });
  if (blob.size === 0) return blob;
  return hasSampleData(new Uint8Array(await blob.arrayBuffer())) ? blob : new Blob([], { type });
}
