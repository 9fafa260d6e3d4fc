import { concat } from "../voice/mp4Boxes";

// Small boxes built by hand: a box is its size, its type and its content.
export function box(type: string, ...content: Uint8Array[]): Uint8Array<ArrayBuffer> {
  const size = 8 + content.reduce((sum, part) => sum + part.length, 0);
  const out = new Uint8Array(size);
  new DataView(out.buffer).setUint32(0, size);
  out.set(new TextEncoder().encode(type), 4);
  let at = 8;
  for (const part of content) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}
export const u32 = (...values: number[]) => {
  const out = new Uint8Array(values.length * 4);
  values.forEach((value, i) => new DataView(out.buffer).setUint32(i * 4, value));
  return out;
};
export const u64 = (value: number) => {
  const out = new Uint8Array(8);
  new DataView(out.buffer).setBigUint64(0, BigInt(value));
  return out;
};
export const join = (...parts: Uint8Array[]): Uint8Array<ArrayBuffer> => concat(parts);
export const ftyp = box("ftyp", new TextEncoder().encode("iso6"));
export const moov = box("moov", box("mvhd", u32(0, 0, 0)));
// trun: version/flags, sample count, data offset
export const moof = (samples: number, tfhd = box("tfhd", u32(0x020000, 1))) => box("moof", box("mfhd", u32(0, 1)), box("traf", tfhd, box("trun", u32(0x000001, samples, 0))));
export const mdat = (...bytes: number[]) => box("mdat", Uint8Array.from(bytes));
// The header of a fragmented recording whose track counts time in `timescale`.
export const initSegment = (timescale: number) =>
  join(ftyp, box("moov", box("mvhd", u32(0, 0, 0)), box("trak", box("mdia", box("mdhd", u32(0, 0, 0, timescale, 0, 0))))));
// One fragment: its first sample at `decodeTime`, samples lasting `durations`
// (trun with sample durations), `payload` as its data.
export const fragment = (decodeTime: number, durations: number[], payload: Uint8Array) =>
  join(
    box("moof", box("mfhd", u32(0, 1)), box("traf", box("tfhd", u32(0x020000, 1)), box("tfdt", u32(0, decodeTime)), box("trun", u32(0x000101, durations.length, 0), u32(...durations)))),
    box("mdat", payload),
  );
// A fragment as this WebKit writes it: each sample's duration and size in
// the run, its data where the run's data offset (from the `moof`) points.
export const sizedFragment = (decodeTime: number, samples: Array<[duration: number, data: Uint8Array]>, tfhd = box("tfhd", u32(0x020000, 1))) => {
  const entries = samples.flatMap(([duration, data]) => [duration, data.length]);
  const header = (offset: number) =>
    box("moof", box("mfhd", u32(0, 1)), box("traf", tfhd, box("tfdt", u32(0, decodeTime)), box("trun", u32(0x000301, samples.length, offset), u32(...entries))));
  return join(header(header(0).length + 8), box("mdat", ...samples.map(([, data]) => data)));
};
