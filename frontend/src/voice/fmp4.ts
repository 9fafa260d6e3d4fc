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
      const flags = view.getUint32(tfhd.start + tfhd.header) & 0xffffff;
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
