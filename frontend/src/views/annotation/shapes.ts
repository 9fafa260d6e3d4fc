export interface Point {
  x: number;
  y: number;
}

export type Tool = "pen" | "rectangle" | "ellipse" | "arrow" | "text" | "eraser";

export interface Shape {
  id: string;
  tool: Exclude<Tool, "eraser">;
  color: string;
  strokeWidth: number;
  startPoint: Point;
  endPoint?: Point;
  points?: Point[];
  text?: string;
}

export const COLORS = ["#ef4444", "#f97316", "#eab308", "#22c55e", "#3b82f6", "#8b5cf6", "#ec4899", "#ffffff", "#000000"];
export const WIDTHS = [2, 4, 6, 8];
export const ARROW_HEAD = 15;
export const ERASER_TOLERANCE = 10;
export const FIT_MARGIN = { width: 100, height: 200 };

// Fits the image into the page less its margins; never enlarges it.
export function fitSize(width: number, height: number, pageWidth: number, pageHeight: number): { width: number; height: number } {
  const maxW = pageWidth - FIT_MARGIN.width;
  const maxH = pageHeight - FIT_MARGIN.height;
  let w = width;
  let h = height;
  if (w > maxW) {
    h = (h * maxW) / w;
    w = maxW;
  }
  if (h > maxH) {
    w = (w * maxH) / h;
    h = maxH;
  }
  return { width: Math.floor(w), height: Math.floor(h) };
}

export function arrowHead(start: Point, end: Point): [Point, Point] {
  const angle = Math.atan2(end.y - start.y, end.x - start.x);
  const side = (delta: number): Point => ({
    x: end.x - ARROW_HEAD * Math.cos(angle + delta),
    y: end.y - ARROW_HEAD * Math.sin(angle + delta),
  });
  return [side(-Math.PI / 6), side(Math.PI / 6)];
}

export function textFont(strokeWidth: number): string {
  return `${strokeWidth * 4}px sans-serif`;
}

// The oldest shape under the point; text is never hit.
export function hitShape(shapes: readonly Shape[], at: Point): number {
  return shapes.findIndex((shape) => {
    if (shape.tool === "text") return false;
    if (shape.points) {
      return shape.points.some((p) => Math.abs(p.x - at.x) < ERASER_TOLERANCE && Math.abs(p.y - at.y) < ERASER_TOLERANCE);
    }
    if (shape.endPoint) {
      const left = Math.min(shape.startPoint.x, shape.endPoint.x) - ERASER_TOLERANCE;
      const right = Math.max(shape.startPoint.x, shape.endPoint.x) + ERASER_TOLERANCE;
      const top = Math.min(shape.startPoint.y, shape.endPoint.y) - ERASER_TOLERANCE;
      const bottom = Math.max(shape.startPoint.y, shape.endPoint.y) + ERASER_TOLERANCE;
      return at.x >= left && at.x <= right && at.y >= top && at.y <= bottom;
    }
    return false;
  });
}

// The same drawing at another resolution: positions, widths and text sizes
// all grow by the factor, so the saved image looks like what was drawn.
export function scaleShape(shape: Shape, factor: number): Shape {
  const scale = (p: Point): Point => ({ x: p.x * factor, y: p.y * factor });
  return {
    ...shape,
    strokeWidth: shape.strokeWidth * factor,
    startPoint: scale(shape.startPoint),
    endPoint: shape.endPoint && scale(shape.endPoint),
    points: shape.points?.map(scale),
  };
}

type Ctx = Pick<
  CanvasRenderingContext2D,
  "beginPath" | "moveTo" | "lineTo" | "stroke" | "strokeRect" | "ellipse" | "fillText" | "strokeStyle" | "fillStyle" | "lineWidth" | "lineCap" | "lineJoin" | "font"
>;

export function drawShape(ctx: Ctx, shape: Shape): void {
  ctx.strokeStyle = shape.color;
  ctx.fillStyle = shape.color;
  ctx.lineWidth = shape.strokeWidth;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  const { startPoint: s, endPoint: e } = shape;
  switch (shape.tool) {
    case "pen": {
      const points = shape.points ?? [];
      if (points.length < 2) return;
      ctx.beginPath();
      ctx.moveTo(points[0]!.x, points[0]!.y);
      for (const p of points.slice(1)) ctx.lineTo(p.x, p.y);
      ctx.stroke();
      return;
    }
    case "rectangle":
      if (e) ctx.strokeRect(s.x, s.y, e.x - s.x, e.y - s.y);
      return;
    case "ellipse":
      if (!e) return;
      ctx.beginPath();
      ctx.ellipse((s.x + e.x) / 2, (s.y + e.y) / 2, Math.abs(e.x - s.x) / 2, Math.abs(e.y - s.y) / 2, 0, 0, 2 * Math.PI);
      ctx.stroke();
      return;
    case "arrow": {
      if (!e) return;
      const [a, b] = arrowHead(s, e);
      ctx.beginPath();
      ctx.moveTo(s.x, s.y);
      ctx.lineTo(e.x, e.y);
      ctx.moveTo(e.x, e.y);
      ctx.lineTo(a.x, a.y);
      ctx.moveTo(e.x, e.y);
      ctx.lineTo(b.x, b.y);
      ctx.stroke();
      return;
    }
    case "text":
      ctx.font = textFont(shape.strokeWidth);
      ctx.fillText(shape.text ?? "", s.x, s.y);
  }
}

// Undo and redo keep whole shape lists.
export interface History {
  shapes: Shape[];
  undo: Shape[][];
  redo: Shape[][];
}

export const EMPTY_HISTORY: History = { shapes: [], undo: [], redo: [] };

export type HistoryAction = { type: "add"; shape: Shape } | { type: "erase"; index: number } | { type: "undo" } | { type: "redo" } | { type: "reset" };

export function historyReducer(state: History, action: HistoryAction): History {
  switch (action.type) {
    case "add":
      return { shapes: [...state.shapes, action.shape], undo: [...state.undo, state.shapes], redo: [] };
    case "erase":
      if (action.index < 0) return state;
      return { shapes: state.shapes.filter((_, i) => i !== action.index), undo: [...state.undo, state.shapes], redo: [] };
    case "undo":
      if (state.undo.length === 0) return state;
      return { shapes: state.undo.at(-1)!, undo: state.undo.slice(0, -1), redo: [...state.redo, state.shapes] };
    case "redo":
      if (state.redo.length === 0) return state;
      return { shapes: state.redo.at(-1)!, redo: state.redo.slice(0, -1), undo: [...state.undo, state.shapes] };
    case "reset":
      return EMPTY_HISTORY;
  }
}
