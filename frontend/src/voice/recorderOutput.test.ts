import { describe, expect, it } from "vitest";
import { initSegment, join, sizedFragment } from "../test/mp4";
import { FragmentReader } from "./fmp4";
import { RecorderOutput } from "./recorderOutput";

// A recorder's output as it is delivered: a second of audio a fragment, ten
// samples of 100 ms whose data is its own number.
const second = (n: number) => sizedFragment(n * 1000, Array.from({ length: 10 }, (_, k): [number, Uint8Array] => [100, Uint8Array.from([n * 10 + k])]));
// Each sample's byte, in order (a fragment ends with its samples' data).
const samplesIn = async (blob: Blob | null) => {
  const reader = new FragmentReader();
  return reader.push(new Uint8Array(await blob!.arrayBuffer())).flatMap((fragment) => [...fragment.bytes.subarray(-((fragment.end! - fragment.start!) * 10))]);
};
const unreadable = Object.assign(new Blob(["x"]), { arrayBuffer: () => Promise.reject(new Error("NotReadableError")) });

describe("a recorder's output", () => {
  it("reads chunks split anywhere, in order; a segment takes what was read, the rest ends at a cut", async () => {
    const output = new RecorderOutput(0);
    const bytes = join(initSegment(1000), second(0), second(1), second(2));
    const cuts = [0, 7, Math.floor(bytes.length / 2), bytes.length];
    cuts.slice(1).forEach((end, i) => output.push(new Blob([bytes.subarray(cuts[i], end)]), 1_000 * (i + 1)));
    await output.read();
    expect([output.recordedUpTo, output.lastArrival]).toEqual([3, 3_000]);
    expect(await samplesIn(output.takeSegment("audio/mp4"))).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29]);
    output.push(new Blob([second(3)]));
    await output.read();
    expect(await samplesIn(await output.audio("audio/mp4", 3.25))).toEqual([30, 31, 32]);
  });

  it("a chunk that can't be had ends the reading: what came before stays, nothing after is read", async () => {
    const output = new RecorderOutput(0);
    const heard: number[] = [];
    output.listen(() => heard.push(output.recordedUpTo));
    output.push(new Blob([join(initSegment(1000), second(0))]));
    output.push(unreadable);
    output.push(new Blob([second(1)]));
    await output.read();
    expect(output.ended).toBe(true);
    expect(heard).toEqual([1, 1]);
    expect((await samplesIn(await output.audio("audio/mp4"))).length).toBe(10);
  });
});
