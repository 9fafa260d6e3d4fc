import { useEffect, useState } from "react";
import { Camera, ExternalLink, FolderOpen, Minus, X } from "lucide-react";
import {
  currentWebview,
  currentWindow,
  invokeCommand,
  openFolderDialog,
  openUrl,
  trimmedErrorMessage,
} from "./lib/bridge";
import { useBridgeEvent } from "./lib/useBridgeEvent";

const LOGS_FALLBACK = "Could not load recent logs";
const WEBSITE_URL = "https://shotharbor.app";

type LogsState =
  | { kind: "loading" }
  | { kind: "loaded"; text: string }
  | { kind: "failed"; detail: string | null };

// Window and service operations may be refused by the shell; the panel has
// nothing useful to say about that, so failures are dropped.
function ignoreFailure(action: () => Promise<unknown>): void {
  action().catch(() => undefined);
}

function useFileDrops(): { dragging: boolean; dropped: string[] } {
  const [dragging, setDragging] = useState(false);
  const [dropped, setDropped] = useState<string[]>([]);

  useEffect(() => {
    const unlisten = currentWebview().then((webview) =>
      webview.onDragDropEvent((event) => {
        if (event.type === "enter" || event.type === "over") setDragging(true);
        else if (event.type === "leave") setDragging(false);
        else {
          setDragging(false);
          setDropped(event.paths);
        }
      }),
    );
    return () => {
      unlisten.then((stop) => stop()).catch(() => undefined);
    };
  }, []);

  return { dragging, dropped };
}

// Stand-in root until the real views land: exercises the bridge end to end by
// asking the backend for its recent log lines, counting focus events and
// offering one control per shell service.
export default function App() {
  const [logs, setLogs] = useState<LogsState>({ kind: "loading" });
  const [focusCount, setFocusCount] = useState(0);
  const [folder, setFolder] = useState<string | null>(null);
  const { dragging, dropped } = useFileDrops();

  useEffect(() => {
    let active = true;
    invokeCommand<string>("copy_recent_logs").then(
      (text) => active && setLogs({ kind: "loaded", text: typeof text === "string" ? text : String(text ?? "") }),
      (error: unknown) => active && setLogs({ kind: "failed", detail: trimmedErrorMessage(error) }),
    );
    return () => {
      active = false;
    };
  }, []);

  useBridgeEvent("app-focused", () => setFocusCount((n) => n + 1));

  const chooseFolder = () =>
    ignoreFailure(async () => {
      const chosen = await openFolderDialog("Select folder to watch");
      if (chosen !== null) setFolder(chosen);
    });

  return (
    <div className="flex h-screen w-screen p-3 text-slate-800">
      <main
        className={`flex h-full w-full flex-col overflow-hidden rounded-2xl border bg-white shadow-xl ${
          dragging ? "border-brand-500 ring-2 ring-brand-500/40" : "border-slate-200"
        }`}
      >
        <header
          data-shotharbor-drag-region
          className="flex select-none items-center gap-2 border-b border-slate-100 px-4 py-2"
        >
          <Camera className="h-5 w-5 text-brand-500" aria-hidden="true" />
          <h1 className="text-sm font-semibold">ShotHarbor</h1>
          <span className="ml-auto text-xs text-slate-400" title="Focus events">
            Focused <span data-testid="placeholder-focus-count">{focusCount}</span>×
          </span>
          <button
            type="button"
            aria-label="Minimize"
            className="rounded p-1 text-slate-400 hover:bg-slate-100 hover:text-slate-700"
            onClick={() => ignoreFailure(async () => (await currentWindow()).minimize())}
          >
            <Minus className="h-4 w-4" aria-hidden="true" />
          </button>
          <button
            type="button"
            aria-label="Close"
            className="rounded p-1 text-slate-400 hover:bg-slate-100 hover:text-slate-700"
            onClick={() => ignoreFailure(async () => (await currentWindow()).hide())}
          >
            <X className="h-4 w-4" aria-hidden="true" />
          </button>
        </header>

        <section className="flex min-h-0 flex-1 flex-col gap-2 p-4">
          <p className="text-xs text-slate-500" data-testid="placeholder-status">
            {logs.kind === "loading" && "Loading recent logs…"}
            {logs.kind === "loaded" && "Recent logs"}
            {logs.kind === "failed" && LOGS_FALLBACK}
          </p>
          <pre
            data-testid="placeholder-answer"
            className="min-h-0 flex-1 overflow-auto whitespace-pre-wrap break-words rounded-lg bg-slate-50 p-3 font-mono text-[11px] leading-snug text-slate-700"
          >
            {logs.kind === "loaded" && logs.text}
            {logs.kind === "failed" && logs.detail}
          </pre>
        </section>

        <footer className="flex items-center gap-2 border-t border-slate-100 px-4 py-2 text-xs text-slate-500">
          <button
            type="button"
            className="flex items-center gap-1 rounded px-2 py-1 hover:bg-slate-100"
            onClick={chooseFolder}
          >
            <FolderOpen className="h-3.5 w-3.5" aria-hidden="true" />
            Choose folder…
          </button>
          <button
            type="button"
            className="flex items-center gap-1 rounded px-2 py-1 hover:bg-slate-100"
            onClick={() => ignoreFailure(() => openUrl(WEBSITE_URL))}
          >
            <ExternalLink className="h-3.5 w-3.5" aria-hidden="true" />
            Website
          </button>
          <span className="ml-auto truncate" data-testid="placeholder-files">
            {dropped.length > 0 ? `Dropped: ${dropped.join(", ")}` : folder ?? ""}
          </span>
        </footer>
      </main>
    </div>
  );
}
