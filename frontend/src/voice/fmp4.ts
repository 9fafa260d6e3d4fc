// This WebKit's recorder writes fragmented MP4, and when it stops it writes a
// stray fragment header before the real last fragment: an empty `moof` (track
// runs with no samples), or the last `moof` twice with no data after the
// first. ffmpeg reads the stray header's data from the wrong place and drops
// the last partial second, and a short question decodes to nothing. Removing
// the stray headers before upload keeps every sample and makes the file
// decode to its full length.

interface Box {
  type: string;
  start: number;
  end: number;
  header: number;
}

function readType(bytes: Uint8Array, at: number): string {
  return String.fromCharCode(...bytes.subarray(at, at + 4));
}

// The boxes laid end to end in bytes[from, to), or null when they don't tile
// the range exactly (then this is not MP4, or not one we understand).
function boxes(bytes: Uint8Array, from: number, to: number): Box[] | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const found: Box[] = [];
  let at = from;
  while (at < to) {
    if (to - at < 8) return null;
    let size = view.getUint32(at);
    let header = 8;
    if (size === 1) {
      if (to - at < 16) return null;
      const large = view.getBigUint64(at + 8);
      if (large > BigInt(Number.MAX_SAFE_INTEGER)) return null;
      size = Number(large);
      header = 16;
    } else if (size === 0) {
      size = to - at;
    }
    if (size < header || at + size > to) return null;
    found.push({ type: readType(bytes, at + 4), start: at, end: at + size, header });
    at += size;
  }
  return found;
}

// Samples named by the fragment's track runs; null when the fragment can't be
// read, so it is kept.
function fragmentSampleCount(bytes: Uint8Array, moof: Box): number | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const children = boxes(bytes, moof.start + moof.header, moof.end);
  if (children === null) return null;
  let samples = 0;
  for (const traf of children.filter((box) => box.type === "traf")) {
    const parts = boxes(bytes, traf.start + traf.header, traf.end);
    if (parts === null) return null;
    for (const trun of parts.filter((box) => box.type === "trun")) {
      // full box: version and flags, then the sample count
      if (trun.end - trun.start < trun.header + 8) return null;
      samples += view.getUint32(trun.start + trun.header + 4);
    }
  }
  return samples;
}

export function stripEmptyFragments(bytes: Uint8Array): Uint8Array {
  const top = boxes(bytes, 0, bytes.length);
  if (top === null || !["ftyp", "styp", "moov", "moof"].includes(top[0]?.type ?? "")) return bytes;
  const drop = new Set<number>();
  top.forEach((box, i) => {
    if (box.type !== "moof") return;
    const next = top[i + 1]?.type;
    if (next === "moof") {
      // a header whose data never followed
      drop.add(i);
    } else if (fragmentSampleCount(bytes, box) === 0) {
      drop.add(i);
      if (next === "mdat") drop.add(i + 1);
    }
  });
  if (drop.size === 0) return bytes;
  const kept = top.filter((_, i) => !drop.has(i));
  const out = new Uint8Array(kept.reduce((sum, box) => sum + box.end - box.start, 0));
  let at = 0;
  for (const box of kept) {
    out.set(bytes.subarray(box.start, box.end), at);
    if (box.type === "moof") shiftBaseOffsets(out, at, at + box.end - box.start, box.start - at);
    at += box.end - box.start;
  }
  return out;
}

// A fragment may give its data's place as an absolute file offset (tfhd flag
// 0x1); what was removed before it moves its data that much nearer the start.
function shiftBaseOffsets(bytes: Uint8Array, start: number, end: number, removed: number): void {
  if (removed === 0) return;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const header = view.getUint32(start) === 1 ? 16 : 8;
  for (const traf of (boxes(bytes, start + header, end) ?? []).filter((box) => box.type === "traf")) {
    for (const tfhd of (boxes(bytes, traf.start + traf.header, traf.end) ?? []).filter((box) => box.type === "tfhd")) {
      const flags = u32In(view, tfhd.start + tfhd.header, tfhd.end) ?? 0;
      const field = tfhd.start + tfhd.header + 8;
      if ((flags & 1) === 0 || field + 8 > tfhd.end) continue;
      view.setBigUint64(field, view.getBigUint64(field) - BigInt(removed));
    }
  }
}

// Whether the file holds any audio: after the stray headers go, an MP4 with
// no fragment left and no data of its own is only headers, which this WebKit
// delivers from some sound servers. Anything that isn't MP4 counts by size.
export function hasSampleData(bytes: Uint8Array): boolean {
  const top = boxes(bytes, 0, bytes.length);
  if (top === null || !["ftyp", "styp", "moov", "moof"].includes(top[0]?.type ?? "")) return bytes.length > 0;
  const stripped = stripEmptyFragments(bytes);
  const left = boxes(stripped, 0, stripped.length) ?? top;
  return left.some((box) => box.type === "moof" || (box.type === "mdat" && box.end - box.start > box.header));
}

// Reading the recorder's output as it arrives, fragment by fragment, so one
// recorder can run for a whole note: a segment is the file's header (`ftyp`
// and `moov`) and the fragments recorded since the last cut, which decodes on
// its own; no audio is recorded twice or missed at a cut. Each fragment's
// place on the recording's timeline tells the stop when the audio up to the
// release has been written.

export interface Fragment {
  // `moof` and its `mdat` (and any box between them)
  bytes: Uint8Array;
  // where the `moof` began in the recorder's output
  offset: number;
  // the fragment's first sample on the track's timeline, in its timescale
  decodeTime: number | null;
  // seconds on the recording's timeline; null when the headers don't say
  start: number | null;
  end: number | null;
}

function childBoxes(bytes: Uint8Array, parent: Box): Box[] {
  return boxes(bytes, parent.start + parent.header, parent.end) ?? [];
}

function find(bytes: Uint8Array, within: Box, ...path: string[]): Box | null {
  let box: Box | null = within;
  for (const type of path) {
    box = childBoxes(bytes, box).find((child) => child.type === type) ?? null;
    if (!box) return null;
  }
  return box;
}

export interface TrackHeader {
  timescale: number | null;
  // trex's default sample duration and size
  defaultDuration: number | null;
  defaultSize: number | null;
}

// A field read only when it lies inside its box: a damaged box reads as
// unknown instead of throwing out of the reader.
function u32In(view: DataView, at: number, end: number): number | null {
  return at >= 0 && at + 4 <= end ? view.getUint32(at) : null;
}

function u64In(view: DataView, at: number, end: number): number | null {
  return at >= 0 && at + 8 <= end ? Number(view.getBigUint64(at)) : null;
}

function readTrackHeader(init: Uint8Array): TrackHeader {
  const view = new DataView(init.buffer, init.byteOffset, init.byteLength);
  const moov = (boxes(init, 0, init.length) ?? []).find((box) => box.type === "moov");
  const header: TrackHeader = { timescale: null, defaultDuration: null, defaultSize: null };
  if (!moov) return header;
  const mdhd = find(init, moov, "trak", "mdia", "mdhd");
  if (mdhd) {
    const at = mdhd.start + mdhd.header;
    const version = u32In(view, at, mdhd.end) === null ? 0 : init[at];
    header.timescale = u32In(view, at + 4 + (version === 1 ? 16 : 8), mdhd.end) || null;
  }
  const trex = find(init, moov, "mvex", "trex");
  if (trex) {
    header.defaultDuration = u32In(view, trex.start + trex.header + 12, trex.end);
    header.defaultSize = u32In(view, trex.start + trex.header + 16, trex.end);
  }
  return header;
}

// A fragment's first track fragment as this recorder writes it: where its
// fields lie, and each run's sample durations and sizes where known.
interface TrackRun {
  box: Box;
  count: number;
  // the data offset field, when present, and where the per-sample entries
  // begin and how many bytes each takes
  dataOffsetAt: number | null;
  entries: number;
  stride: number;
  durations: number[] | null;
  sizes: number[] | null;
}

interface TrackFragment {
  traf: Box;
  trafCount: number;
  // the explicit base data offset's field, when the header has one
  baseOffsetAt: number | null;
  decodeTime: number | null;
  runs: TrackRun[];
}

function readTrackFragment(bytes: Uint8Array, moof: Box, track: TrackHeader): TrackFragment | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const trafs = childBoxes(bytes, moof).filter((box) => box.type === "traf");
  const traf = trafs[0];
  if (!traf) return null;
  const parts = childBoxes(bytes, traf);

  let decodeTime: number | null = null;
  const tfdt = parts.find((box) => box.type === "tfdt");
  if (tfdt) {
    const at = tfdt.start + tfdt.header;
    const version = at < tfdt.end ? bytes[at] : null;
    decodeTime = version === 1 ? u64In(view, at + 4, tfdt.end) : version === null ? null : u32In(view, at + 4, tfdt.end);
  }

  let defaultDuration = track.defaultDuration;
  let defaultSize = track.defaultSize;
  let baseOffsetAt: number | null = null;
  const tfhd = parts.find((box) => box.type === "tfhd");
  if (tfhd) {
    const flags = (u32In(view, tfhd.start + tfhd.header, tfhd.end) ?? 0) & 0xffffff;
    let at = tfhd.start + tfhd.header + 8;
    if (flags & 0x01) {
      baseOffsetAt = at + 8 <= tfhd.end ? at : null;
      at += 8;
    }
    if (flags & 0x02) at += 4;
    if (flags & 0x08) {
      defaultDuration = u32In(view, at, tfhd.end) ?? defaultDuration;
      at += 4;
    }
    if (flags & 0x10) defaultSize = u32In(view, at, tfhd.end) ?? defaultSize;
  }

  const runs: TrackRun[] = [];
  for (const trun of parts.filter((box) => box.type === "trun")) {
    const flags = u32In(view, trun.start + trun.header, trun.end);
    const count = u32In(view, trun.start + trun.header + 4, trun.end);
    if (flags === null || count === null) return null;
    const entries = trun.start + trun.header + 8 + (flags & 0x01 ? 4 : 0) + (flags & 0x04 ? 4 : 0);
    const fields = [0x100, 0x200, 0x400, 0x800].filter((flag) => flags & flag);
    const stride = 4 * fields.length;
    // a run that names more samples than it holds can't be read
    if (entries + count * stride > trun.end) return null;
    const column = (flag: number, fallback: number | null): number[] | null => {
      const field = fields.indexOf(flag);
      if (field < 0) return fallback === null ? null : new Array<number>(count).fill(fallback);
      return Array.from({ length: count }, (_, i) => view.getUint32(entries + i * stride + 4 * field));
    };
    runs.push({
      box: trun,
      count,
      dataOffsetAt: flags & 0x01 ? trun.start + trun.header + 8 : null,
      entries,
      stride,
      durations: column(0x100, defaultDuration),
      sizes: column(0x200, defaultSize),
    });
  }
  return { traf, trafCount: trafs.length, baseOffsetAt, decodeTime, runs };
}

// The samples of a fragment's first track fragment, its decode time and total
// duration (in the track's timescale; null where the fragment doesn't say),
// or null when its track runs can't be read.
function readTiming(bytes: Uint8Array, moof: Box, track: TrackHeader): { samples: number; decodeTime: number | null; duration: number | null } | null {
  const fragment = readTrackFragment(bytes, moof, track);
  if (!fragment) return null;
  let duration: number | null = 0;
  for (const run of fragment.runs) duration = run.durations === null || duration === null ? null : duration + sum(run.durations);
  return { samples: sum(fragment.runs.map((run) => run.count)), decodeTime: fragment.decodeTime, duration };
}

function sum(values: number[]): number {
  return values.reduce((total, value) => total + value, 0);
}

// Boxes of this recorder's output are small (a fragment is a second of
// audio); a size past this is a damaged header, not a box to wait for.
const LARGEST_BOX = 16 * 1024 * 1024;

export class FragmentReader {
  // Everything before the first fragment: the file's header.
  init: Uint8Array | null = null;
  // The output is not fragmented MP4 (another engine's format): nothing can
  // be cut or timed.
  opaque = false;
  // Bytes that could not be read as MP4 after its header: what came before
  // is all this reader gives.
  unreadable = false;
  track: TrackHeader = { timescale: null, defaultDuration: null, defaultSize: null };
  private head: Uint8Array[] = [];
  private pending = new Uint8Array(0);
  private pendingOffset = 0;
  private header: { bytes: Uint8Array[]; offset: number; moof: Uint8Array } | null = null;

  // Takes the next bytes of the output; answers the fragments they complete.
  push(bytes: Uint8Array): Fragment[] {
    if (this.opaque || this.unreadable) return [];
    const joined = new Uint8Array(this.pending.length + bytes.length);
    joined.set(this.pending);
    joined.set(bytes, this.pending.length);
    const done: Fragment[] = [];
    let at = 0;
    try {
      while (joined.length - at >= 8) {
        const view = new DataView(joined.buffer, joined.byteOffset + at);
        let size = view.getUint32(0);
        if (size === 1) {
          if (joined.length - at < 16) break;
          size = Number(view.getBigUint64(8));
        }
        const type = readType(joined, at + 4);
        if (this.init === null && this.head.length === 0 && !["ftyp", "styp", "moov", "moof"].includes(type)) {
          this.opaque = true;
          return done;
        }
        if (size < 8 || size > LARGEST_BOX) {
          this.unreadable = true;
          return done;
        }
        if (joined.length - at < size) break;
        const fragment = this.take(type, joined.slice(at, at + size), this.pendingOffset + at);
        if (fragment) done.push(fragment);
        at += size;
      }
    } catch {
      this.unreadable = true;
      return done;
    }
    this.pending = joined.slice(at);
    this.pendingOffset += at;
    return done;
  }

  private take(type: string, box: Uint8Array, offset: number): Fragment | null {
    if (type === "moof") {
      if (this.init === null) {
        this.init = concat(this.head);
        this.track = readTrackHeader(this.init);
      }
      // a header with no data after it (this WebKit writes the last one twice)
      this.header = { bytes: [box], offset, moof: box };
      return null;
    }
    if (this.init === null) {
      this.head.push(box);
      return null;
    }
    if (!this.header) return null; // nothing of the audio (an index at the end)
    this.header.bytes.push(box);
    if (type !== "mdat") return null;
    const { bytes, offset: at, moof } = this.header;
    this.header = null;
    // A fragment with no samples, or whose samples can't be read, is skipped.
    const timing = readTiming(moof, { type: "moof", start: 0, end: moof.length, header: 8 }, this.track);
    if (!timing || timing.samples === 0) return null;
    const { decodeTime, duration } = timing;
    const scale = this.track.timescale;
    const start = decodeTime === null || scale === null ? null : decodeTime / scale;
    const end = start === null || duration === null || scale === null ? null : start + duration / scale;
    return { bytes: concat(bytes), offset: at, decodeTime, start, end };
  }
}

// The samples of a fragment that begin before `until` (seconds on the
// recording's timeline), as a fragment of their own: null when none does,
// the fragment itself when it ends by then or can't be cut (it is then kept
// whole rather than lose audio).
export function cutFragment(fragment: Fragment, track: TrackHeader, until: number): Fragment | null {
  if (fragment.start === null || fragment.end === null || until >= fragment.end) return fragment;
  if (until <= fragment.start) return null;
  return cutSamples(fragment, track, until);
}

function cutSamples(fragment: Fragment, track: TrackHeader, until: number): Fragment | null {
  const bytes = fragment.bytes;
  const top = boxes(bytes, 0, bytes.length);
  const moof = top?.[0];
  const mdat = top?.at(-1);
  const scale = track.timescale;
  if (!moof || !mdat || moof.type !== "moof" || mdat.type !== "mdat" || moof.header !== 8 || mdat.header !== 8 || scale === null) return fragment;
  const parts = readTrackFragment(bytes, moof, track);
  const run = parts?.runs.length === 1 ? parts.runs[0]! : null;
  if (!parts || parts.trafCount !== 1 || parts.decodeTime === null || !run?.durations || !run.sizes || run.dataOffsetAt === null) return fragment;
  if (parts.traf.header !== 8 || run.box.header !== 8 || run.entries + run.count * run.stride !== run.box.end) return fragment;

  let kept = 0;
  for (let time = parts.decodeTime; kept < run.count && time < until * scale; kept++) time += run.durations[kept]!;
  if (kept === 0) return null;
  if (kept === run.count) return fragment;

  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const base = parts.baseOffsetAt === null ? 0 : Number(view.getBigUint64(parts.baseOffsetAt)) - fragment.offset;
  const dataStart = base + view.getInt32(run.dataOffsetAt);
  const dataEnd = dataStart + sum(run.sizes.slice(0, kept));
  if (dataStart < mdat.start + mdat.header || dataEnd > mdat.end) return fragment;

  // The dropped samples' entries leave the run, and their data the end.
  const removed = (run.count - kept) * run.stride;
  const entriesEnd = run.entries + kept * run.stride;
  const out = concat([bytes.subarray(0, entriesEnd), bytes.subarray(run.box.end, dataEnd)]);
  const edit = new DataView(out.buffer);
  for (const box of [moof, parts.traf, run.box]) edit.setUint32(box.start, box.end - box.start - removed);
  edit.setUint32(run.box.start + run.box.header + 4, kept);
  edit.setUint32(mdat.start - removed, dataEnd - mdat.start);
  if (parts.baseOffsetAt === null) edit.setInt32(run.dataOffsetAt, view.getInt32(run.dataOffsetAt) - removed);
  else edit.setBigUint64(parts.baseOffsetAt, view.getBigUint64(parts.baseOffsetAt) - BigInt(removed));
  const start = parts.decodeTime / scale;
  return { bytes: out, offset: fragment.offset, decodeTime: fragment.decodeTime, start, end: start + sum(run.durations.slice(0, kept)) / scale };
}

export function concat(parts: Uint8Array[]): Uint8Array<ArrayBuffer> {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// A file of its own: the header and these fragments, their timeline moved to
// begin at 0 and absolute data offsets moved to where the data now lies.
export function assembleFragments(init: Uint8Array, fragments: Fragment[]): Uint8Array<ArrayBuffer> {
  const out = concat([init, ...fragments.map((fragment) => fragment.bytes)]);
  const shift = fragments[0]?.decodeTime ?? 0;
  let at = init.length;
  for (const fragment of fragments) {
    const moofEnd = at + new DataView(fragment.bytes.buffer, fragment.bytes.byteOffset).getUint32(0);
    shiftBaseOffsets(out, at, moofEnd, fragment.offset - at);
    if (shift > 0) shiftDecodeTime(out, at, moofEnd, shift);
    at += fragment.bytes.length;
  }
  return out;
}

function shiftDecodeTime(bytes: Uint8Array, start: number, end: number, by: number): void {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (const traf of (boxes(bytes, start + 8, end) ?? []).filter((box) => box.type === "traf")) {
    for (const tfdt of (boxes(bytes, traf.start + traf.header, traf.end) ?? []).filter((box) => box.type === "tfdt")) {
      const at = tfdt.start + tfdt.header;
      if (bytes[at] === 1 && at + 12 <= tfdt.end) view.setBigUint64(at + 4, view.getBigUint64(at + 4) - BigInt(by));
      else if (bytes[at] === 0 && at + 8 <= tfdt.end) view.setUint32(at + 4, Math.max(0, view.getUint32(at + 4) - by));
    }
  }
}
