import { invoke } from "./core";
import type { LogicalSize } from "./dpi";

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

  unmaximize(): Promise<void> {
    return invoke<void>("window:unmaximize");
  }

  // With keepCentered the window grows or shrinks about its centre instead
  // of keeping its top-left corner where it stands.
  setSize(size: LogicalSize, { keepCentered = false }: { keepCentered?: boolean } = {}): Promise<void> {
    const args: Record<string, unknown> = { width: size.width, height: size.height };
    if (keepCentered) args.keepCentered = true;
    return invoke<void>("window:set_size", args);
  }

  // Has the page look again at what lies under a pointer that stands still.
  recheckPointer(): Promise<void> {
    return invoke<void>("window:recheck_pointer");
  }

  setAlwaysOnTop(alwaysOnTop: boolean): Promise<void> {
    return invoke<void>("window:set_always_on_top", { alwaysOnTop });
  }
}

const current = new ShellWindow();

export function getCurrentWindow(): ShellWindow {
  return current;
}
