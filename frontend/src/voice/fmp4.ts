import { boxes, concat, fragmentSampleCount, readTrackFragment, readTrackHeader, readType, shiftBaseOffsets, sum, type Box, type TrackHeader } from "./mp4Boxes";

// This WebKit's recorder writes fragmented MP4, and when it stops it writes a
// stray fragment header before the real last fragment: an empty `moof` (track
// runs with no samples), or the last `moof` twice with no data after the
// first. ffmpeg reads the stray header's data from the wrong place and drops
// the last partial second, and a short question decodes to nothing. Removing
// the stray headers before upload keeps every sample and makes the file
// decode to its full length.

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

