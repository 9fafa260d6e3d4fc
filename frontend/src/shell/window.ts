import { invoke } from "./core";
import { LogicalSize, type Size } from "./dpi";
import { listen, once, type EventHandler, type UnlistenFn } from "./event";

// The page only ever lives in the one window "main"; every operation below
// addresses that window and may be refused by the shell, so callers catch.
export class ShellWindow {
  readonly label = "main";

  hide(): Promise<void> {
    return invoke<void>("window:hide");
  }

  minimize(): Promise<void> {
    return invoke<void>("window:minimize");
  }

  toggleMaximize(): Promise<void> {
    return invoke<void>("window:toggle_maximize");
  }

  isMaximized(): Promise<boolean> {
    return invoke<boolean>("window:is_maximized");
  }

  unmaximize(): Promise<void> {
    return invoke<void>("window:unmaximize");
  }

  // The shell takes logical points; a physical size is converted with the
  // page's own scale factor, which is the window's.
  setSize(size: Size): Promise<void> {
    const logical = size instanceof LogicalSize ? size : size.toLogical(currentScaleFactor());
    return invoke<void>("window:set_size", { width: logical.width, height: logical.height });
  }

  setAlwaysOnTop(alwaysOnTop: boolean): Promise<void> {
    return invoke<void>("window:set_always_on_top", { alwaysOnTop });
  }

  startDragging(): Promise<void> {
    return invoke<void>("window:start_dragging");
  }

  scaleFactor(): Promise<number> {
    return Promise.resolve(currentScaleFactor());
  }

  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    return listen(event, handler);
  }

  once<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    return once(event, handler);
  }
}

function currentScaleFactor(): number {
  return typeof window !== "undefined" && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
}

const current = new ShellWindow();

export function getCurrentWindow(): ShellWindow {
  return current;
}
