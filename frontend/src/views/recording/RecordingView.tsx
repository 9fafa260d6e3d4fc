import { useCallback, useEffect, useRef, useState } from "react";
import { AppWindow, ChevronDown, CircleStop, Clock, Mic, MicOff, Monitor, Pause, Square } from "../../components/icons";
import { invokeCommand, recheckPointer } from "../../lib/bridge";
import { captureUploadedEvent, sendCaptureTelemetry } from "../../lib/telemetry";
import { KEY_HINTS } from "../../lib/keys";
import { useBridgeEvent } from "../../lib/useBridgeEvent";
import { formatElapsed } from "../../format/elapsed";
import { FFMPEG_INSTALL, blockedText, readRecordingFailure, recordingFailureText } from "../../format/recordingError";
import { LevelMeter } from "./LevelMeter";
import { useRecordingSetup, type Mode } from "./useRecordingSetup";

export type Phase = "idle" | "countdown" | "selecting" | "recording" | "processing" | "saved";

const MODES: Array<[Mode, string, typeof Monitor]> = [
  ["screen", "Screen", Monitor],
  ["region", "Region", Square],
  ["window", "Window", AppWindow],
  ["audio", "Audio", Mic],
];

const START_LABELS: Record<Mode, string> = {
  screen: "Start Recording",
  region: "Select Region & Record",
  window: "Select Window & Record",
  audio: "Start Audio Capture",
};

function title(phase: Phase, mode: Mode): string {
  switch (phase) {
    case "idle":
      return mode === "audio" ? "Audio Recording" : "Screen Recording";
    case "countdown":
      return "Starting...";
    case "selecting":
      return mode === "window" ? "Click a window..." : "Select a region...";
    case "recording":
      return "Recording";
    case "processing":
      return "Processing...";
    default:
      return "";
  }
}

// The recorder here (ffmpeg) records in one go and can't hold a capture
// still, so a pause would record on regardless: the button stays off and says
// why, for the kind of recording running.
function pauseUnavailableText(mode: Mode): string {
  const what = mode === "audio" ? "the microphone" : mode === "window" ? "the window" : mode === "region" ? "the region" : "the screen";
  return `Pause is not available: ffmpeg records ${what} in one go here — use Stop to end the recording.`;
}

export interface RecordingViewProps {
  onClose: () => void;
  onComplete: () => void;
  // Tells the root when the view must not be switched away from.
  onBusyChange?: (busy: boolean) => void;
}

export default function RecordingView({ onClose, onComplete, onBusyChange }: RecordingViewProps) {
  const [phase, setPhase] = useState<Phase>("idle");
  const [countdown, setCountdown] = useState(3);
  const [elapsed, setElapsed] = useState(0);
  const [audioToggle, setAudioToggle] = useState(true);
  const [mode, setMode] = useState<Mode>("screen");
  const [startError, setStartError] = useState<string | null>(null);
  const [stopError, setStopError] = useState<string | null>(null);
  const [retryOffered, setRetryOffered] = useState(false);
  const [savedId, setSavedId] = useState<string | null>(null);
  const startedAt = useRef<number | null>(null);
  const phaseRef = useRef(phase);
  phaseRef.current = phase;

  const includeAudio = mode === "audio" || audioToggle;
  const { devices, deviceId, setDeviceId, blockedReason } = useRecordingSetup(mode, includeAudio);

  useEffect(() => {
    onBusyChange?.(phase === "selecting" || phase === "recording" || phase === "processing");
  }, [phase, onBusyChange]);
  useEffect(() => () => onBusyChange?.(false), [onBusyChange]);
  // Each phase draws other buttons: no tooltip of the last one stays.
  useEffect(() => recheckPointer(), [phase]);

  // A late "stopped" (after a failed stop, or for another recording) must not
  // pull an idle view into processing. "ended": the recorder stopped by itself
  // (a full disk, a lost display) and its file was kept; the view says why.
  useBridgeEvent<{ state?: string; message?: string }>("recording-state", (event) => {
    if (phaseRef.current !== "recording") return;
    if (event.payload?.state === "stopped") setPhase("processing");
    if (event.payload?.state === "ended") {
      startedAt.current = null;
      setStopError(event.payload.message ?? "The recording stopped by itself and was kept.");
      setRetryOffered(false);
      setPhase("idle");
    }
  });

  useEffect(() => {
    if (phase !== "recording") return;
    const timer = setInterval(() => setElapsed((s) => s + 1), 1000);
    return () => clearInterval(timer);
  }, [phase]);

  const start = useCallback(async () => {
    if (blockedReason) {
      setStartError(blockedText(blockedReason));
      setPhase("idle");
      return;
    }
    sendCaptureTelemetry({ event: "capture_record_start", recordingType: mode, includeAudio, hasNetwork: true });
    try {
      await invokeCommand("start_recording", {
        recordingType: mode,
        includeAudio,
        audioInputId: mode === "audio" || audioToggle ? deviceId : null,
      });
      startedAt.current = Date.now();
      setElapsed(0);
      setStopError(null);
      setPhase("recording");
    } catch (failure) {
      console.error("Failed to start recording:", failure);
      const read = readRecordingFailure(failure);
      sendCaptureTelemetry({ event: "capture_record_failed", stage: read.stage ?? "start", message: read.message });
      setStartError(recordingFailureText(read));
      setPhase("idle");
    }
  }, [blockedReason, mode, includeAudio, audioToggle, deviceId]);

  // The latest start, so a readiness answer arriving during the countdown
  // neither restarts its timer nor starts twice.
  const startRef = useRef(start);
  startRef.current = start;
  useEffect(() => {
    if (phase !== "countdown") return;
    if (countdown === 0) {
      void startRef.current();
      return;
    }
    const timer = setTimeout(() => setCountdown((n) => n - 1), 1000);
    return () => clearTimeout(timer);
  }, [phase, countdown]);

  const onStart = () => {
    setStartError(null);
    if (mode === "screen") {
      setCountdown(3);
      setPhase("countdown");
      return;
    }
    if (mode !== "audio") setPhase("selecting");
    void start();
  };

  const stop = async () => {
    setPhase("processing");
    setStopError(null);
    try {
      const answer = await invokeCommand<string>("stop_recording");
      const seconds = startedAt.current === null ? 0 : Math.round((Date.now() - startedAt.current) / 1000);
      sendCaptureTelemetry(captureUploadedEvent(seconds, 0));
      startedAt.current = null;
      let itemId: string | null = null;
      try {
        const parsed = JSON.parse(String(answer)) as { itemId?: unknown };
        if (typeof parsed?.itemId === "string") itemId = parsed.itemId;
      } catch {
        // no item id to show
      }
      if (itemId) {
        setSavedId(itemId);
        setPhase("saved");
      } else {
        onComplete();
      }
    } catch (failure) {
      console.error("Failed to stop recording:", failure);
      const read = readRecordingFailure(failure);
      sendCaptureTelemetry({ event: "capture_record_failed", stage: read.stage ?? "upload", message: read.message });
      setStopError(recordingFailureText(read));
      setRetryOffered(read.stage === "upload");
      setPhase("idle");
    }
  };

  const retry = async () => {
    try {
      await invokeCommand("sync_offline_queue");
      setStopError(null);
      setRetryOffered(false);
      onComplete();
    } catch {
      setStopError("Retry failed. We'll keep trying in the background.");
    }
  };

  // The exit applies at once: the recorder may take a moment to end, and the
  // backend ends it whether or not this view is still there.
  const cancel = () => {
    const running = phase === "recording" || phase === "selecting";
    onClose();
    if (running) invokeCommand("cancel_recording").catch((error: unknown) => console.error("Failed to cancel recording:", error));
  };

  const changeMode = (next: Mode) => {
    setMode(next);
    if (next === "region" || next === "window") setAudioToggle(false);
    setStartError(null);
    setStopError(null);
  };

  const blocked = blockedReason !== null;
  return (
    <div className="hb-liquid-window flex flex-col" data-testid="recording-view" data-phase={phase}>
      <header data-shotharbor-drag-region className="flex h-12 shrink-0 select-none items-center gap-2 border-b hb-border-subtle pl-[5.75rem] pr-3">
        <span className={`h-2 w-2 rounded-full ${phase === "recording" ? "animate-pulse bg-red-500" : "bg-slate-500"}`} />
        <h1 className="hb-page-title" data-testid="recording-title">{title(phase, mode)}</h1>
        {phase === "recording" && (
          <span className="ml-auto flex items-center gap-1 text-xs hb-text-secondary">
            <Clock size={14} aria-hidden="true" />
            {formatElapsed(elapsed)}
          </span>
        )}
      </header>

      <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-3">
        {phase === "countdown" && <p className="m-auto text-6xl font-bold" data-testid="countdown">{countdown}</p>}

        {phase === "selecting" && (
          <div className="m-auto flex flex-col items-center gap-2 text-center">
            {mode === "window" ? <AppWindow size={40} className="text-indigo-300" aria-hidden="true" /> : <Square size={40} className="text-indigo-300" aria-hidden="true" />}
            <p className="font-semibold">{mode === "window" ? "Click the window to record" : "Draw a region on screen"}</p>
            <p className="text-xs hb-text-muted">{mode === "window" ? "Move the cursor over a window and click to start" : "Click and drag to select the area to record"}</p>
            <p className="text-xs hb-text-muted">
              Recording begins as soon as you <strong>{mode === "window" ? "click" : "release"}</strong>
            </p>
          </div>
        )}

        {phase === "recording" && (
          <div className="m-auto flex w-full flex-col items-center gap-3">
            <p className="text-4xl font-bold tabular-nums" data-testid="elapsed">{formatElapsed(elapsed)}</p>
            <p className="text-xs hb-text-muted">Recording in progress</p>
            {includeAudio && <LevelMeter />}
            <div className="flex gap-3">
              <button type="button" disabled title={pauseUnavailableText(mode)} aria-label="Pause" className="rounded-full bg-slate-600/50 p-3 opacity-50">
                <Pause size={20} aria-hidden="true" />
              </button>
              <button type="button" title="Stop and Save" aria-label="Stop and Save" onClick={() => void stop()} className="rounded-full bg-red-500 p-3 hover:bg-red-400">
                <CircleStop size={20} aria-hidden="true" />
              </button>
            </div>
          </div>
        )}

        {phase === "processing" && (
          <div className="m-auto flex flex-col items-center gap-2">
            <span className="h-10 w-10 animate-spin rounded-full border-4 border-indigo-400 border-t-transparent" />
            <p className="font-semibold">Processing recording...</p>
            <p className="text-xs hb-text-muted">This may take a moment</p>
          </div>
        )}

        {phase === "saved" && (
          <div className="m-auto flex flex-col items-center gap-2 text-center">
            <p className="text-base font-semibold">In your library</p>
            <p className="text-xs hb-text-secondary">Your {mode === "audio" ? "audio" : "recording"} was uploaded successfully.</p>
            <div className="mt-2 flex gap-2">
              <button
                type="button"
                onClick={() => {
                  if (savedId) invokeCommand("open_item", { itemId: savedId }).catch(() => undefined);
                  onComplete();
                }}
                className="hb-btn-accent rounded-lg px-3 py-1.5 text-xs font-medium"
              >
                Open in library
              </button>
              <button type="button" onClick={onComplete} className="hb-btn-ghost rounded-lg border hb-border-subtle px-3 py-1.5 text-xs">
                Done
              </button>
            </div>
          </div>
        )}

        {phase === "idle" && (
          <>
            {startError && <p data-testid="start-error" className="rounded-lg border border-red-500/40 bg-red-500/10 p-2 text-xs text-red-200">{startError}</p>}
            {stopError && (
              <div data-testid="stop-error" className="rounded-lg border border-amber-500/40 bg-amber-500/10 p-2 text-xs text-amber-100">
                <p>{stopError}</p>
                {retryOffered && (
                  <button type="button" onClick={() => void retry()} className="mt-1.5 underline">
                    Retry upload now
                  </button>
                )}
              </div>
            )}
            {!startError && blockedReason && (
              <div data-testid="blocked" className="rounded-lg border border-amber-500/40 bg-amber-500/10 p-2 text-xs text-amber-100">
                <p>{blockedText(blockedReason)}</p>
                {blockedReason === "screen_permission" && (
                  <button type="button" className="mt-1 underline" onClick={() => invokeCommand("open_screen_permission_settings").catch(() => undefined)}>
                    Open Screen Recording settings
                  </button>
                )}
                {blockedReason === "not_connected" && (
                  <button type="button" className="mt-1 underline" onClick={() => invokeCommand("open_connect_page").catch(() => undefined)}>
                    Reconnect
                  </button>
                )}
                {blockedReason === "ffmpeg_missing" && (
                  <p className="mt-1">
                    Install with: <code>{FFMPEG_INSTALL}</code>
                  </p>
                )}
              </div>
            )}
            <section>
              <h2 className="mb-1.5 text-[11px] font-semibold uppercase tracking-wide hb-text-muted">Capture Mode</h2>
              <div className="grid grid-cols-2 gap-1.5">
                {MODES.map(([id, label, Icon]) => (
                  <button
                    key={id}
                    type="button"
                    aria-pressed={mode === id}
                    onClick={() => changeMode(id)}
                    className={`flex items-center justify-center gap-1.5 rounded-lg border py-2 text-xs ${mode === id ? "border-indigo-400/60 bg-indigo-500/20 text-indigo-100" : "hb-glass-nested hb-text-secondary"}`}
                  >
                    <Icon size={16} aria-hidden="true" />
                    {label}
                  </button>
                ))}
              </div>
              <p className="mt-1.5 text-[10.5px] hb-text-muted">
                {KEY_HINTS.window} saves a window PNG from any app — use Record ({KEY_HINTS.record}) for video.
              </p>
            </section>
            {mode !== "audio" && (
              <section>
                <h2 className="mb-1.5 text-[11px] font-semibold uppercase tracking-wide hb-text-muted">Audio</h2>
                <button
                  type="button"
                  role="switch"
                  aria-checked={audioToggle}
                  onClick={() => {
                    setAudioToggle((on) => !on);
                    setStartError(null);
                    setStopError(null);
                  }}
                  className="hb-glass-nested flex w-full items-center gap-2 px-2.5 py-2 text-xs"
                >
                  {audioToggle ? <Mic size={16} className="text-emerald-400" aria-hidden="true" /> : <MicOff size={16} className="hb-text-muted" aria-hidden="true" />}
                  {audioToggle ? "Include microphone audio" : "No audio"}
                </button>
              </section>
            )}
            {includeAudio && devices.length > 1 && (
              <section>
                {mode === "audio" && <h2 className="mb-1.5 text-[11px] font-semibold uppercase tracking-wide hb-text-muted">Microphone</h2>}
                <div className="relative">
                  <select
                    aria-label="Microphone"
                    value={deviceId}
                    onChange={(event) => {
                      setDeviceId(event.target.value);
                      setStartError(null);
                      setStopError(null);
                    }}
                    className="hb-field w-full appearance-none px-2.5 py-1.5 pr-7 text-xs"
                  >
                    {devices.map((d) => (
                      <option key={d.id} value={d.id}>
                        {d.name}
                      </option>
                    ))}
                  </select>
                  <ChevronDown size={14} className="pointer-events-none absolute right-2 top-2 hb-text-muted" aria-hidden="true" />
                </div>
              </section>
            )}
            {mode === "region" && (
              <p className="hb-glass-nested p-2 text-[11px] hb-text-secondary">
                <strong className="block hb-text-primary">Region Recording</strong>
                You'll draw a rectangle on screen to select the recording area. Recording starts immediately after selection.
              </p>
            )}
            {mode === "window" && (
              <p className="hb-glass-nested p-2 text-[11px] hb-text-secondary">
                <strong className="block hb-text-primary">Window Recording</strong>
                Click the window you want to record. Microphone audio is not available for window capture.
              </p>
            )}
            <button
              type="button"
              disabled={blocked}
              onClick={onStart}
              className={`mt-auto w-full rounded-lg py-2 text-sm font-semibold text-white ${blocked ? "cursor-not-allowed bg-slate-600" : "bg-red-500 hover:bg-red-400"}`}
            >
              {START_LABELS[mode]}
            </button>
          </>
        )}
      </div>

      {phase !== "processing" && phase !== "saved" && (
        <footer className="shrink-0 border-t hb-border-subtle p-2">
          <button type="button" onClick={cancel} className="hb-btn-ghost w-full rounded-lg py-1.5 text-xs hb-text-secondary">
            {phase === "idle" ? "Cancel" : "Cancel Recording"}
          </button>
        </footer>
      )}
    </div>
  );
}
