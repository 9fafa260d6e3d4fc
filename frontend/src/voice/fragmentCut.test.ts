import { spawnSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { fragment, initSegment, join, mdat, moof, sizedFragment } from "../test/mp4";
import { FragmentReader } from "./fmp4";
import { assembleFragments, cutFragment } from "./fragmentCut";

describe("cutting a fragment at a moment", () => {
  const header = initSegment(1000);
  const samples: Array<[number, Uint8Array]> = [
    [250, Uint8Array.from([1])],
    [250, Uint8Array.from([2, 2])],
    [250, Uint8Array.from([3, 3, 3])],
    [250, Uint8Array.from([4, 4, 4, 4])],
  ];
  const read = (bytes: Uint8Array) => {
    const reader = new FragmentReader();
    const [found] = reader.push(join(header, bytes));
    return { reader, found: found! };
  };

  // The fragment holds 1.0–2.0 s; what begins before the cut stays.
  it.each([
    [1.1, 1, 1.25],
    [1.6, 3, 1.75],
    [1.75, 3, 1.75],
    [1.999, 4, 2],
  ])("at %s s keeps its first %i samples, up to %s s", (until, kept, end) => {
    const { reader, found } = read(sizedFragment(1000, samples));
    const cut = cutFragment(found, reader.track, until)!;
    expect([...cut.bytes]).toEqual([...sizedFragment(1000, samples.slice(0, kept))]);
    expect([cut.start, cut.end]).toEqual([1, end]);
    expect(read(cut.bytes).found.end).toBe(end);
  });

  it.each([
    ["before it begins", 1, null],
    ["long before", 0.2, null],
  ])("%s drops it", (_name, until, expected) => {
    const { reader, found } = read(sizedFragment(1000, samples));
    expect(cutFragment(found, reader.track, until)).toBe(expected);
  });

  it.each([
    ["after it ends", sizedFragment(1000, samples), 2.5],
    ["without sample sizes", fragment(1000, [250, 250, 250, 250], Uint8Array.from([1, 2, 3, 4])), 1.5],
    ["without its times", join(moof(4), mdat(1, 2, 3, 4)), 1.5],
  ])("%s keeps it whole", (_name, bytes, until) => {
    const { reader, found } = read(bytes);
    expect(cutFragment(found, reader.track, until)).toBe(found);
  });
});

// Real AAC as ffmpeg writes it in fragments of a second, its data placed
// from each `moof` or by absolute file offsets: a note cut within a fragment
// decodes to the cut.
describe.each([
  ["from the moof", "+default_base_moof"],
  ["by file offsets", ""],
])("cutting real AAC whose data is placed %s", (_name, flags) => {
  const ffmpeg = (args: string[], input?: Uint8Array) => {
    const run = spawnSync("ffmpeg", ["-v", "error", ...args], { input, maxBuffer: 64 << 20 });
    expect(String(run.stderr)).toBe("");
    return new Uint8Array(run.stdout);
  };
  const recording = ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:a", "aac", "-movflags", `frag_keyframe+empty_moov${flags}`, "-frag_duration", "1000000", "-f", "mp4", "pipe:1"]);
  const seconds = (file: Uint8Array) => ffmpeg(["-i", "pipe:0", "-f", "s16le", "-ac", "1", "-ar", "48000", "pipe:1"], file).length / 96_000;

  it.each([0.5, 1.3, 2.6])("cut at %s s decodes to that long", (until) => {
    const reader = new FragmentReader();
    const fragments = reader.push(recording);
    const kept = fragments.map((f) => cutFragment(f, reader.track, until)).filter((f) => f !== null);
    expect(seconds(assembleFragments(reader.init!, kept))).toBeCloseTo(until, 1);
  });
});
