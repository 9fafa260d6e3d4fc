import { describe, expect, it } from "vitest";
import { EMPTY_HISTORY, arrowHead, fitSize, hitShape, historyReducer, scaleShape, textFont, type Shape } from "./shapes";

const shape = (over: Partial<Shape>): Shape => ({ id: "x", tool: "rectangle", color: "#ef4444", strokeWidth: 4, startPoint: { x: 0, y: 0 }, ...over });

describe("annotation geometry", () => {
  it.each([
    [2880, 1800, 640, 520, 512, 320],
    [400, 200, 640, 520, 400, 200],
    [1000, 100, 640, 520, 540, 54],
  ])("%d×%d in a %d×%d page fits %d×%d", (w, h, pw, ph, fw, fh) => {
    expect(fitSize(w, h, pw, ph)).toEqual({ width: fw, height: fh });
  });

  it("draws the arrow head 15 px back at 30° either side", () => {
    const [a, b] = arrowHead({ x: 0, y: 0 }, { x: 100, y: 0 });
    expect([a.x, a.y, b.x, b.y].map((n) => Math.round(n * 100) / 100)).toEqual([87.01, 7.5, 87.01, -7.5]);
  });

  it("sets text at four times the width", () => {
    expect(textFont(6)).toBe("24px sans-serif");
  });

  const pen = shape({ tool: "pen", points: [{ x: 50, y: 50 }] });
  const big = shape({ startPoint: { x: 10, y: 10 }, endPoint: { x: 200, y: 200 } });
  it.each<[string, Shape[], { x: number; y: number }, number]>([
    ["inside a rectangle", [big], { x: 100, y: 100 }, 0],
    ["10 px beyond its edge", [big], { x: 210, y: 0 }, 0],
    ["11 px beyond its edge", [big], { x: 211, y: 100 }, -1],
    ["9 px from a pen point", [pen], { x: 59, y: 41 }, 0],
    ["10 px from a pen point", [pen], { x: 60, y: 50 }, -1],
    ["on a text", [shape({ tool: "text", text: "hi", startPoint: { x: 5, y: 5 } })], { x: 5, y: 5 }, -1],
    ["two overlapping: the older", [pen, big], { x: 50, y: 50 }, 0],
  ])("eraser %s", (_label, shapes, at, index) => {
    expect(hitShape(shapes, at)).toBe(index);
  });

  it("scales positions and widths together", () => {
    expect(scaleShape(shape({ tool: "pen", strokeWidth: 4, startPoint: { x: 1, y: 2 }, points: [{ x: 1, y: 2 }, { x: 3, y: 4 }] }), 5.625)).toMatchObject({
      strokeWidth: 22.5,
      startPoint: { x: 5.625, y: 11.25 },
      points: [{ x: 5.625, y: 11.25 }, { x: 16.875, y: 22.5 }],
    });
  });
});

describe("undo and redo", () => {
  const a = shape({ id: "a" });
  const b = shape({ id: "b" });
  it("undo after an erase brings the shape back; drawing after an undo empties redo", () => {
    let h = historyReducer(EMPTY_HISTORY, { type: "add", shape: a });
    h = historyReducer(h, { type: "erase", index: 0 });
    expect(h.shapes).toEqual([]);
    h = historyReducer(h, { type: "undo" });
    expect(h.shapes).toEqual([a]);
    expect(h.redo).toHaveLength(1);
    h = historyReducer(h, { type: "add", shape: b });
    expect(h.redo).toEqual([]);
    h = historyReducer(h, { type: "undo" });
    h = historyReducer(h, { type: "redo" });
    expect(h.shapes).toEqual([a, b]);
  });

  it("empty stacks change nothing", () => {
    expect(historyReducer(EMPTY_HISTORY, { type: "undo" })).toBe(EMPTY_HISTORY);
    expect(historyReducer(EMPTY_HISTORY, { type: "redo" })).toBe(EMPTY_HISTORY);
    expect(historyReducer(EMPTY_HISTORY, { type: "erase", index: -1 })).toBe(EMPTY_HISTORY);
  });
});
