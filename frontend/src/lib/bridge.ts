// The one way views reach the backend and the shell. The shell's page
// interface is split into small modules under src/shell/ that are loaded here,
// on first use only, so rendering a view never pulls them in; only the command
// sender (a few lines) comes with the page, so that its first read leaves at
// once.

import type { BridgeEvent } from "../page-bridge";
import { invoke } from "../shell/core";

type EventModule = typeof import("../shell/event");
type WindowModule = typeof import("../shell/window");
type WebviewModule = typeof import("../shell/webview");
type DpiModule = typeof import("../shell/dpi");
type DialogModule = typeof import("../shell/dialog");
type OpenerModule = typeof import("../shell/opener");

export type { BridgeEvent };
export type UnlistenFn = () => void;

const BRIDGE_POLL_INTERVAL_MS = 50;
export const DEFAULT_BRIDGE_TIMEOUT_MS = 10_000;

export const BRIDGE_MISSING_MESSAGE =
  "This page is not running inside the ShotHarbor desktop shell, so it cannot reach the app.";

// Loads a module once; a failed load is forgotten so the next call retries.
function lazy<T>(load: () => Promise<T>): () => Promise<T> {
  let pending: Promise<T> | null = null;
  return () => {
    pending ??= load().catch((error: unknown) => {
      pending = null;
      throw error;
    });
    return pending;
  };
}

const loadEvents = lazy<EventModule>(() => import("../shell/event"));
const loadWindow = lazy<WindowModule>(() => import("../shell/window"));
const loadWebview = lazy<WebviewModule>(() => import("../shell/webview"));
const loadDpi = lazy<DpiModule>(() => import("../shell/dpi"));
const loadDialog = lazy<DialogModule>(() => import("../shell/dialog"));
const loadOpener = lazy<OpenerModule>(() => import("../shell/opener"));

export function isBridgePresent(): boolean {
  return typeof window !== "undefined" && Boolean(window.__SHOTHARBOR_BRIDGE__);
}

// The shell injects the bridge at document start, but our scripts must not
// rely on that ordering; poll briefly instead of failing the first command.
export function waitForBridge(timeoutMs: number = DEFAULT_BRIDGE_TIMEOUT_MS): Promise<boolean> {
  if (isBridgePresent()) return Promise.resolve(true);
  const start = Date.now();
  return new Promise<boolean>((resolve) => {
    const check = () => {
      if (isBridgePresent()) {
        resolve(true);
      } else if (Date.now() - start > timeoutMs) {
        resolve(false);
      } else {
        setTimeout(check, BRIDGE_POLL_INTERVAL_MS);
      }
    };
    check();
  });
}

// With the bridge in, a command is sent at once, within the caller's own
// turn: the page's first read leaves while its script is still starting, and
// an early read must leave before the resize asked for next.
export function invokeCommand<T = unknown>(name: string, args?: object): Promise<T> {
  if (isBridgePresent()) return invoke<T>(name, args ?? {});
  return invokeWhenReady<T>(name, args);
}

async function invokeWhenReady<T>(name: string, args?: object): Promise<T> {
  if (!(await waitForBridge())) {
    throw new Error(BRIDGE_MISSING_MESSAGE);
  }
  return invoke<T>(name, args ?? {});
}

// Resolves to the unsubscribe function. Views keep the promise and, on
// unmount, call the function once it resolves, so a subscription still being
// set up at unmount is dropped as well. Outside the shell nothing subscribes.
export async function listenEvent<T = unknown>(
  name: string,
  handler: (event: BridgeEvent<T>) => void,
): Promise<UnlistenFn> {
  if (!(await waitForBridge())) {
    return () => {};
  }
  const events = await loadEvents();
  return events.listen<T>(name, handler);
}

export function trimmedErrorMessage(error: unknown): string | null {
  let text: string | null = null;
  if (typeof error === "string") text = error;
  else if (error instanceof Error) text = error.message;
  const trimmed = text?.trim() ?? "";
  return trimmed === "" ? null : trimmed;
}

// The places that turn a failed command into text. The name is for readers
// of the code and changes nothing; each caller passes its own fallback text,
// and only the extension setup prefers the backend's message.
export type ErrorContextName =
  | "menubar-api-key"
  | "settings-api-key"
  | "tutorial-api-key"
  | "tutorial-extensions"
  | "connect"
  | "window-drop"
  | "quick-ask-voice"
  | "quick-ask"
  | "recording-start"
  | "recording-retry"
  | "stats"
  | "history";

export interface UserErrorTextOptions {
  preferServerMessage?: boolean;
}

export function userErrorText(
  error: unknown,
  fallback: string,
  _context: ErrorContextName,
  options?: UserErrorTextOptions,
): string {
  if (options?.preferServerMessage) {
    const message = trimmedErrorMessage(error);
    if (message !== null) return message;
  }
  return fallback;
}

// --- The shell operations views use, each loading its module on first use ---

export async function currentWindow() {
  return (await loadWindow()).getCurrentWindow();
}

export async function currentWebview() {
  return (await loadWebview()).getCurrentWebview();
}

// A view changed under the pointer: the tooltip of an element that is gone
// goes with it (the engine only looks again when the pointer moves).
export function recheckPointer(): void {
  currentWindow().then((window) => window.recheckPointer(), () => undefined).catch(() => undefined);
}

type Sizer = (width: number, height: number, keepCentered: boolean) => Promise<void>;
let sizer: Sizer | null = null;

// A maximised window would ignore the new size: restore it first. Both
// requests are posted at once, in order (restoring a window that is not
// maximised changes nothing), with no answer awaited in between: once the
// modules are loaded the resize leaves in the caller's own turn, so a view
// switch's resize runs in the shell while the page renders the new view.
// The shell may refuse any step; the window then keeps its size.
// `keepCentered`: the window keeps its centre (the guide, presented centred),
// not its top-left corner.
export function setWindowSize(width: number, height: number, { keepCentered = false } = {}): Promise<void> {
  if (sizer !== null) return sizer(width, height, keepCentered);
  return Promise.all([loadDpi(), currentWindow()]).then(
    ([{ LogicalSize }, window]) => {
      sizer = (w, h, centred) =>
        Promise.all([window.unmaximize(), window.setSize(new LogicalSize(w, h), { keepCentered: centred })]).then(
          () => undefined,
          () => undefined,
        );
      return sizer(width, height, keepCentered);
    },
    () => undefined,
  );
}

// Resolves with the chosen folder, or null when the user cancels.
export async function openFolderDialog(title: string): Promise<string | null> {
  const dialog = await loadDialog();
  return dialog.open({ directory: true, multiple: false, title });
}

export async function openUrl(url: string): Promise<void> {
  const opener = await loadOpener();
  await opener.openUrl(url);
}
