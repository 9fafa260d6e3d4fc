import { LogicalPosition } from "./dpi";
import { DragDropEventName, listen, type BridgeEvent, type UnlistenFn } from "./event";
import { getCurrentWindow, type ShellWindow } from "./window";

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: LogicalPosition }
  | { type: "over"; position: LogicalPosition }
  | { type: "drop"; paths: string[]; position: LogicalPosition }
  | { type: "leave" };

interface RawPoint {
  x: number;
  y: number;
}
interface RawDragPayload {
  paths?: string[];
  position?: RawPoint;
}

// Drop coordinates come from GTK's widget coordinates, which are logical.
function toPosition(point: RawPoint | undefined): LogicalPosition {
  return new LogicalPosition(point?.x ?? 0, point?.y ?? 0);
}

function payloadOf(event: BridgeEvent): RawDragPayload {
  return (event.payload ?? {}) as RawDragPayload;
}

export class ShellWebview {
  readonly label = "main";

  get window(): ShellWindow {
    return getCurrentWindow();
  }

  // One handler for the whole drag gesture; the returned function ends all
  // four subscriptions. If any subscription fails, those already made are
  // dropped again so nothing is left half-registered.
  async onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
    const subscriptions: Array<[string, (event: BridgeEvent) => void]> = [
      [
        DragDropEventName.Enter,
        (e) => {
          const p = payloadOf(e);
          handler({ type: "enter", paths: p.paths ?? [], position: toPosition(p.position) });
        },
      ],
      [DragDropEventName.Over, (e) => handler({ type: "over", position: toPosition(payloadOf(e).position) })],
      [
        DragDropEventName.Drop,
        (e) => {
          const p = payloadOf(e);
          handler({ type: "drop", paths: p.paths ?? [], position: toPosition(p.position) });
        },
      ],
      [DragDropEventName.Leave, () => handler({ type: "leave" })],
    ];

    const unlisteners: UnlistenFn[] = [];
    try {
      for (const [name, onEvent] of subscriptions) {
        unlisteners.push(await listen(name, onEvent));
      }
    } catch (error) {
      unlisteners.forEach((stop) => stop());
      throw error;
    }
    return () => unlisteners.forEach((stop) => stop());
  }
}

const current = new ShellWebview();

export function getCurrentWebview(): ShellWebview {
  return current;
}
