import { useEffect, useReducer, useRef, useState, type PointerEvent } from "react";
import { ArrowRight, Check, Circle, Eraser, Palette, Pencil, Redo2, Square, Type, Undo2, X } from "../../components/icons";
import { COLORS, EMPTY_HISTORY, WIDTHS, drawShape, fitSize, hitShape, historyReducer, scaleShape, type Point, type Shape, type Tool } from "./shapes";

const TOOLS: Array<[Tool, string, typeof Pencil]> = [
  ["pen", "Pen", Pencil],
  ["rectangle", "Rectangle", Square],
  ["ellipse", "Ellipse", Circle],
  ["arrow", "Arrow", ArrowRight],
  ["text", "Text", Type],
  ["eraser", "Eraser", Eraser],
];

export interface AnnotationProps {
  imageData: string;
  onSave: (pngBase64: string) => Promise<void>;
  onCancel: () => void;
}

function paint(canvas: HTMLCanvasElement, image: HTMLImageElement, shapes: readonly Shape[]) {
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.drawImage(image, 0, 0, canvas.width, canvas.height);
  for (const shape of shapes) drawShape(ctx, shape);
}

// The drawing is made on the fitted canvas; the saved PNG has the image's own
// pixels, with the shapes scaled up to match.
function exportFullSize(image: HTMLImageElement, shapes: readonly Shape[], fittedWidth: number): string {
  const canvas = document.createElement("canvas");
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  const factor = fittedWidth > 0 ? image.naturalWidth / fittedWidth : 1;
  paint(canvas, image, shapes.map((s) => scaleShape(s, factor)));
  return canvas.toDataURL("image/png").split(",")[1] ?? "";
}

function fitCanvas(canvas: HTMLCanvasElement | null, img: HTMLImageElement) {
  if (!canvas) return;
  const fitted = fitSize(img.naturalWidth, img.naturalHeight, window.innerWidth, window.innerHeight);
  canvas.width = fitted.width;
  canvas.height = fitted.height;
}

export default function AnnotationEditor({ imageData, onSave, onCancel }: AnnotationProps) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [image, setImage] = useState<HTMLImageElement | null>(null);
  const [tool, setTool] = useState<Tool>("pen");
  const [color, setColor] = useState(COLORS[0]!);
  const [width, setWidth] = useState(4);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [history, dispatch] = useReducer(historyReducer, EMPTY_HISTORY);
  const [drawing, setDrawing] = useState<Shape | null>(null);
  // The shape being drawn as the pointer left it. A pen stroke's points grow
  // in place, so a long stroke is never copied and moves that come before a
  // render are all kept; each move shows a new shape object holding them.
  const stroke = useRef<Shape | null>(null);
  const draw = (shape: Shape | null) => {
    stroke.current = shape;
    setDrawing(shape && { ...shape });
  };
  const [saving, setSaving] = useState(false);
  const fit = (img: HTMLImageElement) => fitCanvas(canvasRef.current, img);

  // A new image starts a new drawing.
  useEffect(() => {
    dispatch({ type: "reset" });
    draw(null);
    const img = new Image();
    img.onload = () => {
      fit(img);
      setImage(img);
    };
    img.src = `data:image/png;base64,${imageData}`;
    return () => {
      img.onload = null;
    };
  }, [imageData]);

  // The window may reach the editor's size only after the image loaded: fit
  // again then, as long as nothing is drawn in the old canvas pixels.
  const shapeCount = history.shapes.length + (drawing ? 1 : 0);
  useEffect(() => {
    if (!image || shapeCount > 0) return;
    const refit = () => {
      fit(image);
      const canvas = canvasRef.current;
      if (canvas) paint(canvas, image, []);
    };
    window.addEventListener("resize", refit);
    return () => window.removeEventListener("resize", refit);
  }, [image, shapeCount]);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (canvas && image) paint(canvas, image, drawing ? [...history.shapes, drawing] : history.shapes);
  }, [image, history.shapes, drawing]);

  const position = (event: PointerEvent<HTMLCanvasElement>): Point => {
    const rect = event.currentTarget.getBoundingClientRect();
    return { x: event.clientX - rect.left, y: event.clientY - rect.top };
  };

  const onDown = (event: PointerEvent<HTMLCanvasElement>) => {
    const at = position(event);
    if (tool === "eraser") {
      dispatch({ type: "erase", index: hitShape(history.shapes, at) });
      return;
    }
    if (tool === "text") {
      const text = window.prompt("Enter text:");
      if (text) dispatch({ type: "add", shape: { id: crypto.randomUUID(), tool: "text", color, strokeWidth: width, startPoint: at, text } });
      return;
    }
    draw({ id: crypto.randomUUID(), tool, color, strokeWidth: width, startPoint: at, points: tool === "pen" ? [at] : undefined });
  };

  const onMove = (event: PointerEvent<HTMLCanvasElement>) => {
    const shape = stroke.current;
    if (!shape) return;
    const at = position(event);
    if (shape.points) shape.points.push(at);
    else shape.endPoint = at;
    draw(shape);
  };

  const onUp = () => {
    const shape = stroke.current;
    if (shape && ((shape.points?.length ?? 0) > 0 || shape.endPoint)) dispatch({ type: "add", shape: { ...shape } });
    draw(null);
  };

  const save = async () => {
    if (!image || saving) return;
    setSaving(true);
    try {
      await onSave(exportFullSize(image, history.shapes, canvasRef.current?.width ?? image.naturalWidth));
    } catch {
      // the root reports it; the drawing stays for another try
    }
    setSaving(false);
  };

  const iconButton = (active: boolean) => `rounded-md p-1 ${active ? "bg-indigo-500 text-white" : "hb-btn-ghost hb-text-secondary"}`;
  return (
    <div className="flex h-full flex-col rounded-xl bg-[#0b0f19]" data-testid="annotation-view">
      <div data-shotharbor-drag-region className="flex h-12 shrink-0 items-center gap-0.5 border-b hb-border-subtle pl-[5.75rem] pr-3">
        {TOOLS.map(([id, label, Icon]) => (
          <button key={id} type="button" title={label} aria-label={label} aria-pressed={tool === id} onClick={() => setTool(id)} className={iconButton(tool === id)}>
            <Icon size={16} aria-hidden="true" />
          </button>
        ))}
        <div className="relative">
          <button type="button" title="Colour" aria-label="Colour" onClick={() => setPaletteOpen((open) => !open)} className="hb-btn-ghost flex items-center gap-1 rounded-md p-1.5">
            <span className="h-3 w-3 rounded-full border border-white/30" style={{ background: color }} />
            <Palette size={16} className="hb-text-secondary" aria-hidden="true" />
          </button>
          {paletteOpen && (
            <div className="absolute left-0 top-9 z-10 grid w-28 grid-cols-3 gap-1.5 rounded-lg border hb-border-subtle bg-slate-800 p-2 shadow-xl">
              {COLORS.map((c) => (
                <button
                  key={c}
                  type="button"
                  aria-label={c}
                  onClick={() => {
                    setColor(c);
                    setPaletteOpen(false);
                  }}
                  className={`h-6 w-6 rounded-full border ${c === color ? "ring-2 ring-white" : "border-white/20"}`}
                  style={{ background: c }}
                />
              ))}
            </div>
          )}
        </div>
        {WIDTHS.map((w) => (
          <button key={w} type="button" title={`${w}px`} aria-label={`${w}px`} onClick={() => setWidth(w)} className={`${iconButton(width === w)} flex h-6 w-6 items-center justify-center`}>
            <span className="rounded-full bg-current" style={{ width: w + 2, height: w + 2 }} />
          </button>
        ))}
        <button type="button" title="Undo" aria-label="Undo" disabled={history.undo.length === 0} onClick={() => dispatch({ type: "undo" })} className="hb-btn-ghost rounded-md p-1.5 hb-text-secondary disabled:opacity-30">
          <Undo2 size={16} aria-hidden="true" />
        </button>
        <button type="button" title="Redo" aria-label="Redo" disabled={history.redo.length === 0} onClick={() => dispatch({ type: "redo" })} className="hb-btn-ghost rounded-md p-1.5 hb-text-secondary disabled:opacity-30">
          <Redo2 size={16} aria-hidden="true" />
        </button>
        <span className="flex-1" />
        <button type="button" onClick={onCancel} className="hb-btn-ghost flex items-center gap-1 rounded-md px-2 py-1 text-xs hb-text-secondary">
          <X size={14} aria-hidden="true" />
          Cancel
        </button>
        <button type="button" disabled={saving || !image} onClick={() => void save()} className="hb-btn-accent flex items-center gap-1 rounded-md px-2.5 py-1 text-xs font-medium disabled:opacity-50">
          <Check size={14} aria-hidden="true" />
          Save
        </button>
      </div>
      <div className="flex min-h-0 flex-1 items-center justify-center">
        <canvas
          ref={canvasRef}
          data-testid="annotation-canvas"
          className="cursor-crosshair"
          onPointerDown={onDown}
          onPointerMove={onMove}
          onPointerUp={onUp}
          onPointerLeave={onUp}
        />
      </div>
    </div>
  );
}
