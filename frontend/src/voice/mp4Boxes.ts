// Reading MP4 boxes and the fields this recorder's audio needs, each field
// checked against its box: a damaged box reads as unknown, never throws.

export interface Box {
  type: string;
  start: number;
  end: number;
  header: number;
}

export function readType(bytes: Uint8Array, at: number): string {
  return String.fromCharCode(...bytes.subarray(at, at + 4));
}

// The boxes laid end to end in bytes[from, to), or null when they don't tile
// the range exactly (then this is not MP4, or not one we understand).
export function boxes(bytes: Uint8Array, from: number, to: number): Box[] | null {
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

export function childBoxes(bytes: Uint8Array, parent: Box): Box[] {
  return boxes(bytes, parent.start + parent.header, parent.end) ?? [];
}

export function find(bytes: Uint8Array, within: Box, ...path: string[]): Box | null {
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
export function u32In(view: DataView, at: number, end: number): number | null {
  return at >= 0 && at + 4 <= end ? view.getUint32(at) : null;
}

export function u64In(view: DataView, at: number, end: number): number | null {
  return at >= 0 && at + 8 <= end ? Number(view.getBigUint64(at)) : null;
}

export function readTrackHeader(init: Uint8Array): TrackHeader {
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
export interface TrackRun {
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

export interface TrackFragment {
  traf: Box;
  trafCount: number;
  // the explicit base data offset's field, when the header has one
  baseOffsetAt: number | null;
  decodeTime: number | null;
  runs: TrackRun[];
}

export function readTrackFragment(bytes: Uint8Array, moof: Box, track: TrackHeader): TrackFragment | null {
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

// Samples named by the fragment's track runs; null when the fragment can't be
// read, so it is kept.
export function fragmentSampleCount(bytes: Uint8Array, moof: Box): number | null {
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

// A fragment may give its data's place as an absolute file offset (tfhd flag
// 0x1); what was removed before it moves its data that much nearer the start.
export function shiftBaseOffsets(bytes: Uint8Array, start: number, end: number, removed: number): void {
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

export function sum(values: number[]): number {
  return values.reduce((total, value) => total + value, 0);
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

