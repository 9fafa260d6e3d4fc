import { lazy, Suspense, useEffect, useState } from "react";
import { BarChart3, CircleAlert, Clock, Cloud, CloudOff, ExternalLink, LoaderCircle, Settings, Sparkles, WifiOff } from "../../components/icons";
import { KeyEntry } from "../../components/KeyEntry";
import { KEY_HINTS } from "../../lib/keys";
import { ALL_FLAGS, type AppStateResponse, type ViewId } from "../../lib/types";
import type { RootActions } from "../../lib/useRootActions";
import { itemsLabel } from "../../format/tier";
import { RecordingRecoveryBanner } from "../recording/RecordingRecoveryBanner";
import { CaptureTiles } from "./CaptureTiles";
import { PermissionBanner } from "./PermissionBanner";
import { RecentList } from "./RecentList";
import { UpdateBanner } from "./UpdateBanner";
import { prepareMicrophoneOnceShown } from "../../voice/microphone";

// The voice-note code loads after the panel has drawn, not with it.
const VoiceRecoveryBanner = lazy(() => import("../../voice/VoiceRecoveryBanner"));

function StatusIcons({ snapshot, needsReconnect }: { snapshot: AppStateResponse; needsReconnect: boolean }) {
  let state;
  if (snapshot.offlineQueueCount > 0) {
    state = (
      <span className="flex items-center gap-1 text-amber-400" title={`${snapshot.offlineQueueCount} items waiting to sync`}>
        <LoaderCircle size={14} className="animate-spin" aria-hidden="true" />
        <span className="text-[11px]">{snapshot.offlineQueueCount}</span>
      </span>
    );
  } else if (needsReconnect) {
    state = <CircleAlert size={16} className="text-amber-400" aria-label="Reconnect needed" />;
  } else if (snapshot.connected) {
    state = <Cloud size={16} className="text-emerald-400" aria-label="Connected" />;
  } else {
    state = <CloudOff size={16} className="text-slate-500" aria-label="Not connected" />;
  }
  return (
    <span className="ml-auto flex items-center gap-2">
      {!snapshot.isOnline && <WifiOff size={16} className="text-amber-400" aria-label="Offline" />}
      {state}
    </span>
  );
}

const FOOTER = [
  { view: "history", Icon: Clock, title: "Recent captures" },
  { view: "stats", Icon: BarChart3, title: "Stats" },
  { view: "settings", Icon: Settings, title: "Settings" },
] as const;

export interface MenubarProps {
  snapshot: AppStateResponse;
  status: string;
  actions: RootActions;
  onNavigate: (view: ViewId) => void;
  recordingGeneration: number;
  onRecordingRecoveryDismissed: () => void;
  voiceGeneration?: number;
  onVoiceRecoveryDismissed?: () => void;
}

export function MenubarView({
  snapshot,
  status,
  actions,
  onNavigate,
  recordingGeneration,
  onRecordingRecoveryDismissed,
  voiceGeneration = 0,
  onVoiceRecoveryDismissed = () => {},
}: MenubarProps) {
  const [keyEntryOpen, setKeyEntryOpen] = useState(false);
  const needsReconnect = snapshot.needsReconnect === true;
  const flags = snapshot.captureFlags ?? ALL_FLAGS;
  const canCapture = snapshot.connected && !needsReconnect;
  // Just Ask is a click away: the first spoken question should not wait on
  // the search for capture devices.
  useEffect(() => (typeof MediaRecorder !== "undefined" ? prepareMicrophoneOnceShown() : undefined), []);

  return (
    <div className="hb-liquid-window flex flex-col" data-testid="menubar-view">
      <header data-shotharbor-drag-region className="flex h-12 shrink-0 select-none items-center gap-2 border-b hb-border-subtle pl-[5.75rem] pr-3">
        <h1 className="hb-page-title">ShotHarbor</h1>
        {snapshot.connected && <span className="text-[11px] hb-text-muted">{itemsLabel(snapshot.itemCount)}</span>}
        <StatusIcons snapshot={snapshot} needsReconnect={needsReconnect} />
      </header>

      <div className="min-h-0 flex-1 overflow-y-auto">
        <UpdateBanner forceUpgrade={snapshot.forceUpgrade === true} />
        <PermissionBanner />
        <Suspense fallback={null}>
          <VoiceRecoveryBanner key={voiceGeneration} onDismiss={onVoiceRecoveryDismissed} />
        </Suspense>
        <RecordingRecoveryBanner key={recordingGeneration} onDismiss={onRecordingRecoveryDismissed} />

        {snapshot.connected && needsReconnect && (
          <div className="mx-3 mt-2 rounded-lg border border-amber-500/40 bg-amber-500/10 p-2.5 text-xs text-amber-100">
            <p className="mb-2 flex items-center gap-1.5">
              <CircleAlert size={16} className="shrink-0" aria-hidden="true" />
              Your session expired. Reconnect to keep capturing.
            </p>
            <button type="button" onClick={() => void actions.connect()} className="hb-btn-accent flex w-full items-center justify-center gap-1.5 rounded-lg py-1.5 font-medium">
              <ExternalLink size={14} aria-hidden="true" />
              Reconnect
            </button>
          </div>
        )}

        {!snapshot.connected && !keyEntryOpen && (
          <div className="mx-3 mt-3 flex flex-col items-center gap-1.5">
            <button type="button" onClick={() => void actions.connect()} className="hb-btn-accent flex w-full items-center justify-center gap-1.5 rounded-lg py-2 font-medium">
              <ExternalLink size={16} aria-hidden="true" />
              Connect
            </button>
            <button type="button" onClick={() => setKeyEntryOpen(true)} className="text-[11px] hb-text-muted hover:text-slate-200">
              Use API key instead
            </button>
          </div>
        )}

        {!snapshot.connected && keyEntryOpen && (
          <div className="mx-3 mt-3">
            <KeyEntry autoFocus onSave={actions.saveKey} onSaved={() => setKeyEntryOpen(false)} />
            <button type="button" onClick={() => setKeyEntryOpen(false)} className="mt-1.5 text-[11px] hb-text-muted hover:text-slate-200">
              ← Back
            </button>
          </div>
        )}

        {snapshot.connected && (
          <button
            type="button"
            onClick={() => onNavigate("quick-ask")}
            className="hb-btn-accent-outline mx-3 mt-3 flex w-[calc(100%-1.5rem)] items-center gap-2.5 px-3 py-2 text-left hover:bg-indigo-500/25"
          >
            <Sparkles size={16} className="shrink-0" aria-hidden="true" />
            <span className="min-w-0 flex-1">
              <span className="block text-[13px] font-semibold text-slate-100">Just Ask</span>
              <span className="block text-[11px] hb-text-muted">Search your library with AI</span>
            </span>
            <span className="hb-kbd text-slate-300">{KEY_HINTS.ask}</span>
          </button>
        )}

        <section className="px-3 pb-2 pt-3">
          <h2 className="mb-1.5 text-[11px] font-semibold uppercase tracking-wide hb-text-muted">Capture</h2>
          <CaptureTiles
            canCapture={canCapture}
            flags={flags}
            handlers={{
              capture: (type) => void actions.capture(type),
              record: () => onNavigate("recording"),
              saveLink: () => void actions.saveLink(),
              addFile: () => void actions.addFile(),
            }}
          />
          <p className="mt-1.5 text-[10.5px] hb-text-muted">
            Window ({KEY_HINTS.window}) saves a PNG. Record ({KEY_HINTS.record}) captures video.
          </p>
        </section>

        {snapshot.connected && snapshot.recentCaptures.length > 0 && <RecentList items={snapshot.recentCaptures} />}
      </div>

      {status !== "" && (
        <p data-testid="status-band" className="shrink-0 bg-indigo-500/10 px-3 py-1.5 text-[12px]" style={{ color: "var(--hb-accent-hover)" }}>
          {status}
        </p>
      )}

      <footer className="flex h-10 shrink-0 divide-x divide-slate-400/20 border-t hb-border-subtle">
        {FOOTER.map(({ view, Icon, title }) => (
          <button key={view} type="button" title={title} aria-label={title} onClick={() => onNavigate(view)} className="hb-btn-ghost flex flex-1 items-center justify-center hb-text-secondary">
            <Icon size={16} aria-hidden="true" />
          </button>
        ))}
        <button type="button" title="Open Library" aria-label="Open Library" onClick={actions.openLibrary} className="hb-btn-ghost flex flex-1 items-center justify-center hb-text-secondary">
          <ExternalLink size={16} aria-hidden="true" />
        </button>
      </footer>
    </div>
  );
}
