import type { BridgeEvent } from "../page-bridge";
import { pageBridge } from "./core";

export type { BridgeEvent };
export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => void;

// Events the shell itself emits for the webview's file drag and drop.
export const DragDropEventName = {
  Enter: "webview:drag-enter",
  Over: "webview:drag-over",
  Drop: "webview:drag-drop",
  Leave: "webview:drag-leave",
} as const;
export type DragDropEventName = (typeof DragDropEventName)[keyof typeof DragDropEventName];

export function unlisten(event: string, id: number): Promise<void> {
  try {
    return pageBridge().unlisten(event, id);
  } catch (error) {
    return Promise.reject(error);
  }
}

function unlistenQuietly(event: string, id: number): void {
  // Nobody can act on a failed unsubscribe at unmount; the shell drops the
  // subscriptions of a page anyway when it navigates.
  unlisten(event, id).catch(() => undefined);
}

// Subscribes to the named event whichever window or webview it was sent to.
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const id = await pageBridge().listen(event, handler as EventHandler);
  return () => unlistenQuietly(event, id);
}
