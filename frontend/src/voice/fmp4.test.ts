import { describe, expect, it } from "vitest";
import { stripEmptyFragments } from "./fmp4";

// Small boxes built by hand: a box is its size, its type and its content.
function box(type: string, ...content: Uint8Array[]): Uint8Array {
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
const u32 = (...values: number[]) => {
  const out = new Uint8Array(values.length * 4);
  values.forEach((value, i) => new DataView(out.buffer).setUint32(i * 4, value));
  return out;
};
const u64 = (value: number) => {
  const out = new Uint8Array(8);
  new DataView(out.buffer).setBigUint64(0, BigInt(value));
  return out;
};
const join = (...parts: Uint8Array[]) => {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
};
const ftyp = box("ftyp", new TextEncoder().encode("iso6"));
const moov = box("moov", box("mvhd", u32(0, 0, 0)));
// trun: version/flags, sample count, data offset
const moof = (samples: number, tfhd = box("tfhd", u32(0x020000, 1))) => box("moof", box("mfhd", u32(0, 1)), box("traf", tfhd, box("trun", u32(0x000001, samples, 0))));
const mdat = (...bytes: number[]) => box("mdat", Uint8Array.from(bytes));

describe("empty MP4 fragments before upload", () => {
  const cases: Array<[string, Uint8Array, Uint8Array]> = [
    ["a stopped recording's empty fragment goes", join(ftyp, moov, moof(3), mdat(1, 2, 3), moof(0), mdat(), moof(2), mdat(4, 5)), join(ftyp, moov, moof(3), mdat(1, 2, 3), moof(2), mdat(4, 5))],
    ["the last header written twice, the first with no data after it, goes once", join(ftyp, moov, moof(3), mdat(1, 2, 3), moof(2), moof(2), mdat(4, 5)), join(ftyp, moov, moof(3), mdat(1, 2, 3), moof(2), mdat(4, 5))],
    ["an empty fragment with no track run goes", join(ftyp, moov, box("moof", box("mfhd", u32(0, 1))), mdat(), moof(1), mdat(9)), join(ftyp, moov, moof(1), mdat(9))],
    ["a file without empty fragments is unchanged", join(ftyp, moov, moof(1), mdat(7)), join(ftyp, moov, moof(1), mdat(7))],
    ["bytes that are not MP4 are unchanged", new TextEncoder().encode("OggS not an mp4 at all"), new TextEncoder().encode("OggS not an mp4 at all")],
    ["a truncated box leaves everything as it was", join(ftyp, moov, moof(0), mdat()).subarray(0, 60), join(ftyp, moov, moof(0), mdat()).subarray(0, 60)],
    ["a webm header is unchanged", Uint8Array.from([0x1a, 0x45, 0xdf, 0xa3, 0, 0, 0, 0, 1, 2]), Uint8Array.from([0x1a, 0x45, 0xdf, 0xa3, 0, 0, 0, 0, 1, 2])],
  ];
  it.each(cases)("%s", (_name, input, expected) => {
    expect([...stripEmptyFragments(input)]).toEqual([...expected]);
  });

  it("moves absolute data offsets back by what was removed before them", () => {
    const empty = join(moof(0), mdat());
    const headerLength = ftyp.length + moov.length;
    const absolute = (offset: number) => moof(2, box("tfhd", u32(0x000001, 1), u64(offset)));
    const at = headerLength + empty.length + absolute(0).length + 8;
    const stripped = stripEmptyFragments(join(ftyp, moov, empty, absolute(at), mdat(4, 5)));
    expect([...stripped]).toEqual([...join(ftyp, moov, absolute(at - empty.length), mdat(4, 5))]);
  });
});
