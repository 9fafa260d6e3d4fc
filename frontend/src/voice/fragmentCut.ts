import type { Fragment } from "./fmp4";
import { boxes, concat, readTrackFragment, shiftBaseOffsets, sum, type TrackHeader } from "./mp4Boxes";

// Cutting the recorder's output into notes and segments: a fragment cut at a
// moment within it (the release), and fragments joined into a file of their
// own (a segment), which decodes on its own.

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
