import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Shape } from "./shapes";

const drawn = vi.hoisted(() => [] as Shape[]);
vi.mock("./shapes", async (original) => ({
  ...(await original<typeof import("./shapes")>()),
  drawShape: (_ctx: unknown, shape: Shape) => drawn.push(structuredClone(shape)),
}));

import AnnotationEditor from "./AnnotationEditor";

// jsdom neither decodes images nor draws: an image that loads at once, and a
// canvas whose drawing records the shapes it is given.
class LoadedImage {
  onload: (() => void) | null = null;
  naturalWidth = 400;
  naturalHeight = 300;
  set src(_value: string) {
    setTimeout(() => this.onload?.());
  }
}

beforeEach(() => {
  drawn.length = 0;
  vi.stubGlobal("Image", LoadedImage);
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue({ clearRect() {}, drawImage() {} } as never);
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("annotation editor", () => {
  it("keeps every point of a pen stroke, also when two moves come before a render", async () => {
    const { getByTestId } = render(<AnnotationEditor imageData="AAAA" onSave={vi.fn()} onCancel={vi.fn()} />);
    const canvas = getByTestId("annotation-canvas") as HTMLCanvasElement;
    await waitFor(() => expect(canvas.width).toBe(400));

    fireEvent.pointerDown(canvas, { clientX: 10, clientY: 10 });
    act(() => {
      fireEvent.pointerMove(canvas, { clientX: 20, clientY: 20 });
      fireEvent.pointerMove(canvas, { clientX: 30, clientY: 30 });
    });
    fireEvent.pointerMove(canvas, { clientX: 40, clientY: 40 });
    fireEvent.pointerUp(canvas);

    const stroke = drawn.at(-1)!;
    expect(stroke.tool).toBe("pen");
    expect(stroke.points).toEqual([
      { x: 10, y: 10 },
      { x: 20, y: 20 },
      { x: 30, y: 30 },
      { x: 40, y: 40 },
    ]);
  });
});
