import { AppWindow, Camera, Link, Square, Upload, Video, type LucideIcon } from "../../components/icons";
import { KEY_HINTS } from "../../lib/keys";
import type { CaptureFlags } from "../../lib/types";

export interface TileHandlers {
  capture: (type: "screen" | "region" | "window") => void;
  record: () => void;
  saveLink: () => void;
  addFile: () => void;
}

interface Tile {
  label: string;
  Icon: LucideIcon;
  hint: string;
  title?: string;
  flag: keyof CaptureFlags;
  run: (h: TileHandlers) => void;
}

const TILES: Tile[] = [
  { label: "Screen", Icon: Camera, hint: KEY_HINTS.screen, flag: "snapPage", run: (h) => h.capture("screen") },
  { label: "Region", Icon: Square, hint: KEY_HINTS.region, flag: "snapPage", run: (h) => h.capture("region") },
  { label: "Window shot", Icon: AppWindow, hint: KEY_HINTS.window, title: "PNG screenshot of one window", flag: "snapPage", run: (h) => h.capture("window") },
  { label: "Record video", Icon: Video, hint: KEY_HINTS.record, title: "Screen, region, or window video", flag: "snapPage", run: (h) => h.record() },
  { label: "Save Link", Icon: Link, hint: "", flag: "saveLink", run: (h) => h.saveLink() },
  { label: "Add File", Icon: Upload, hint: "", flag: "addFile", run: (h) => h.addFile() },
];

export function CaptureTiles({ canCapture, flags, handlers }: { canCapture: boolean; flags: CaptureFlags; handlers: TileHandlers }) {
  return (
    <div className="grid grid-cols-3 gap-1.5">
      {TILES.map((tile) => {
        const enabled = canCapture && flags[tile.flag];
        return (
          <button
            key={tile.label}
            type="button"
            title={tile.title}
            disabled={!enabled}
            onClick={() => tile.run(handlers)}
            className="hb-glass-nested flex h-[4.1rem] flex-col items-center justify-center gap-0.5 px-1 transition-colors hover:border-indigo-400/50 disabled:cursor-not-allowed disabled:opacity-40 disabled:hover:border-[var(--hb-glass-border)]"
          >
            <tile.Icon size={16} className="text-indigo-300" aria-hidden="true" />
            <span className="text-[11.5px] font-medium leading-tight">{tile.label}</span>
            <span className="h-3 text-[9.5px] leading-3 hb-text-muted">{tile.hint}</span>
          </button>
        );
      })}
    </div>
  );
}
