import { describe, expect, it } from "vitest";
import { DAY_HEIGHT, layOut, OVERSCAN_PX, ROW_HEIGHT, visibleLines } from "./listWindow";

const rows = (label: string, count: number) => ({ label, items: Array.from({ length: count }, (_, i) => `${label} ${i}`) });
// Today: heading at 0, rows from 28; Yesterday: heading after 100 rows, then 900 rows.
const LONG = layOut([rows("Today", 100), rows("Yesterday", 900)]);
const YESTERDAY_TOP = DAY_HEIGHT + 100 * ROW_HEIGHT;

describe("the history list's window", () => {
  it("lays every line out at its fixed height", () => {
    expect(LONG.lines).toHaveLength(1002);
    expect(LONG.height).toBe(2 * DAY_HEIGHT + 1000 * ROW_HEIGHT);
    expect(LONG.lines[101]).toEqual({ kind: "day", label: "Yesterday" });
    expect(LONG.tops[101]).toBe(YESTERDAY_TOP);
    expect(LONG.tops[102]).toBe(YESTERDAY_TOP + DAY_HEIGHT);
    expect(layOut([])).toEqual({ lines: [], tops: [], height: 0 });
  });

  // Every line meeting [top - overscan, top + box + overscan) is drawn, and no other.
  const meets = (line: number, top: number, box: number) => {
    const start = LONG.tops[line]!;
    const end = LONG.tops[line + 1] ?? LONG.height;
    return end > top - OVERSCAN_PX && start < top + box + OVERSCAN_PX;
  };
  it.each([
    ["the top", 0, 450],
    ["the middle of a day", 20_000, 450],
    ["a day's heading", YESTERDAY_TOP - 10, 450],
    ["the end", LONG.height - 450, 450],
    ["a box of no height", 3_000, 0],
  ])("draws the lines about the box at %s, whatever the length", (_, top, box) => {
    const [start, end] = visibleLines(LONG, top, box);
    const expected = LONG.lines.map((__, i) => i).filter((i) => meets(i, top, box));
    expect([start, end]).toEqual([expected[0], expected.at(-1)! + 1]);
    expect(end - start).toBeLessThanOrEqual(Math.ceil((box + 2 * OVERSCAN_PX) / ROW_HEIGHT) + 2);
  });

  it("draws a list that shrank under a scrolled box as scrolled to its end, and an empty one as nothing", () => {
    const short = layOut([rows("Today", 3)]);
    expect(visibleLines(short, 40_000, 450)).toEqual([0, 4]);
    expect(visibleLines(layOut([]), 500, 450)).toEqual([0, 0]);
  });
});
