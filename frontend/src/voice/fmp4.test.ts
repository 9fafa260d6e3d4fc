import { describe, expect, it } from "vitest";
import { box, fragment, ftyp, initSegment, join, mdat, moof, moov, u32, u64 } from "../test/mp4";
import { FragmentReader, hasSampleData, stripEmptyFragments } from "./fmp4";
import { assembleFragments } from "./fragmentCut";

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

describe("audio in a recording", () => {
  it.each([
    ["headers only", join(ftyp, moov), false],
    ["headers and an empty fragment", join(ftyp, moov, moof(0), mdat()), false],
    ["a header written twice with no data", join(ftyp, moov, moof(0), moof(0), mdat()), false],
    ["one fragment with samples", join(ftyp, moov, moof(0), mdat(), moof(2), mdat(4, 5)), true],
    ["an unfragmented file with data", join(ftyp, moov, mdat(1, 2)), true],
    ["bytes that are not MP4", new TextEncoder().encode("OggS"), true],
    ["nothing", new Uint8Array(0), false],
  ])("%s: %s", (_name, bytes, expected) => {
    expect(hasSampleData(bytes)).toBe(expected);
  });
});

describe("reading a recording fragment by fragment", () => {
  const header = initSegment(1000);
  const first = fragment(0, [400, 600], Uint8Array.from([1, 2]));
  const second = fragment(1000, [1000], Uint8Array.from([3]));
  const stream = join(header, first, moof(0), mdat(), second, moof(2), moof(2));

  it.each([1, 7, 1000])("in chunks of %i bytes: the header, then each fragment with samples once, timed in seconds", (size) => {
    const reader = new FragmentReader();
    const found = [];
    for (let at = 0; at < stream.length; at += size) found.push(...reader.push(stream.subarray(at, at + size)));
    expect([...reader.init!]).toEqual([...header]);
    expect(found.map((f) => [[...f.bytes], f.start, f.end])).toEqual([
      [[...first], 0, 1],
      [[...second], 1, 2],
    ]);
    expect(reader.opaque).toBe(false);
  });

  it("output that is not MP4 is opaque", () => {
    const reader = new FragmentReader();
    expect(reader.push(new TextEncoder().encode("OggS and more"))).toEqual([]);
    expect(reader.opaque).toBe(true);
  });

  it("a segment of later fragments begins at 0 and its absolute data offsets follow the data", () => {
    const absolute = (decodeTime: number, offset: number) =>
      box("moof", box("mfhd", u32(0, 1)), box("traf", box("tfhd", u32(0x000001, 1), u64(offset)), box("tfdt", u32(0, decodeTime)), box("trun", u32(0x000100, 1), u32(500))));
    const moofLength = absolute(0, 0).length;
    const at = header.length + first.length;
    const later = join(absolute(5000, at + moofLength + 8), mdat(9));
    const reader = new FragmentReader();
    const [, fragmentLater] = reader.push(join(header, first, later));
    const segment = assembleFragments(reader.init!, [fragmentLater!]);
    expect([...segment]).toEqual([...join(header, absolute(0, header.length + moofLength + 8), mdat(9))]);
  });
});

describe("damaged fragments", () => {
  const header = initSegment(1000);
  const good = fragment(1000, [1000], Uint8Array.from([7]));
  const traf = (...parts: Uint8Array[]) => join(box("moof", box("mfhd", u32(0, 1)), box("traf", ...parts)), mdat(5));
  // Each damage lies at the very end of its `moof`, where a read past the
  // box runs off the bytes.
  it.each([
    ["a track run with no fields", traf(box("tfhd", u32(0x020000, 1)), box("trun")), "skipped"],
    ["a track run naming samples it does not hold", traf(box("tfhd", u32(0x020000, 1)), box("tfdt", u32(0, 0)), box("trun", u32(0x000100, 5), u32(200))), "skipped"],
    ["a decode time cut short", traf(box("tfhd", u32(0x020000, 1)), box("trun", u32(0x000100, 1), u32(200)), box("tfdt", u32(0x01000000))), "kept untimed"],
    ["a header promising a default duration it lacks", traf(box("trun", u32(0, 1)), box("tfhd", u32(0x020008, 1))), "kept untimed"],
  ])("%s: the fragment is %s, and reading goes on", (_name, damaged, kept) => {
    const reader = new FragmentReader();
    const found = reader.push(join(header, damaged, good));
    expect(found.map((f) => [f.bytes.length, f.end])).toEqual([...(kept === "kept untimed" ? [[damaged.length, null]] : []), [good.length, 2]]);
    expect(reader.unreadable).toBe(false);
  });

  it.each([
    ["a box smaller than its header", join(u32(3), new TextEncoder().encode("junk"))],
    ["a box larger than any this recorder writes", join(u32(0x7fffffff), new TextEncoder().encode("mdat"))],
  ])("%s ends the reading with what came before", (_name, damaged) => {
    const reader = new FragmentReader();
    const found = reader.push(join(header, good, damaged, good));
    expect(found.map((f) => f.end)).toEqual([2]);
    expect(reader.unreadable).toBe(true);
    expect(reader.push(good)).toEqual([]);
  });
});
