import { currentWindow } from "../lib/bridge";

type WindowAction = "hide" | "minimize" | "toggleMaximize";

function run(action: WindowAction): void {
  currentWindow()
    .then((window) => window[action]())
    .catch(() => undefined);
}

const CONTROLS = [
  { action: "hide", label: "Close window", title: "Close", color: "#ff5f57", glyph: "×", size: 11 },
  { action: "minimize", label: "Minimize", title: "Minimize", color: "#febc2e", glyph: "−", size: 11 },
  { action: "toggleMaximize", label: "Maximize", title: "Maximize", color: "#28c840", glyph: "+", size: 10 },
] as const;

// Close only hides: the program keeps running in the system tray.
export function WindowControls() {
  return (
    <div className="hb-window-controls pointer-events-auto flex gap-2">
      {CONTROLS.map((c) => (
        <button
          key={c.action}
          type="button"
          aria-label={c.label}
          title={c.title}
          onClick={() => run(c.action)}
          className="flex h-3 w-3 items-center justify-center rounded-full"
          style={{ background: c.color }}
        >
          <span aria-hidden="true" className="font-bold leading-none" style={{ fontSize: c.size, color: "#0000008c" }}>
            {c.glyph}
          </span>
        </button>
      ))}
    </div>
  );
}
