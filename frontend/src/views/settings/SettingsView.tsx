import type { ReactNode } from "react";
import { Bell, Eye, Keyboard, Monitor, Pencil, Shield, Trash2, type LucideIcon } from "../../components/icons";
import { ViewHeader } from "../../components/ViewHeader";
import { ToggleRow } from "../../components/Toggle";
import { invokeCommand } from "../../lib/bridge";
import { POWERED_BY_NORROW, PRODUCT_NAME_WITH_MARK } from "../../lib/brand";
import { ShortcutList } from "../../components/ShortcutList";
import type { Settings } from "../../lib/types";
import type { RootActions } from "../../lib/useRootActions";
import { AccountSection } from "./AccountSection";
import { BridgePane } from "./BridgePane";
import { copyText } from "./copyText";
import { useSettings } from "./useSettings";
import { WatchedFolders } from "./WatchedFolders";

type BoolKey = { [K in keyof Settings]: Settings[K] extends boolean ? K : never }[keyof Settings] & string;

// "Show in Dock" has no meaning without a dock, and is left out here.
const TOGGLES: Record<string, Array<[BoolKey, string, string]>> = {
  general: [["launchAtLogin", "Launch at login", "Start ShotHarbor when you log in"]],
  notifications: [
    ["captureSound", "Capture sound", "Play sound after capture"],
    ["notifications", "Notifications", "Show notification after capture"],
  ],
  auto: [
    ["clipboardMonitoring", "Clipboard monitoring", "Auto-offer to save copied images/text"],
    ["watchFolders", "Watch folders", "Auto-capture files from ~/Screenshots"],
  ],
  options: [
    ["annotateBeforeSave", "Annotate before saving", "Open annotation editor after capture"],
    ["ocrOnCapture", "Extract text (OCR)", "Auto-extract text from screenshots"],
    ["capturePrivate", "Save captures as private", "Private items are hidden from sharing and share links"],
  ],
};

const UNINSTALL_CONFIRM =
  "This will remove all ShotHarbor data (settings, the saved API key, browser connections, logs and cached files) and quit the app. Your library data on the server is not affected.\n\nContinue?";

function Section({ title, Icon, children }: { title: string; Icon?: LucideIcon; children: ReactNode }) {
  return (
    <section className="border-b hb-border-subtle py-3 last:border-b-0">
      <h2 className="mb-1.5 flex items-center gap-1.5 px-2 text-[10.5px] font-semibold uppercase tracking-wider hb-text-muted">
        {Icon && <Icon size={14} aria-hidden="true" />}
        {title}
      </h2>
      {children}
    </section>
  );
}

function ignore(command: string) {
  invokeCommand(command).catch(() => undefined);
}

export interface SettingsViewProps {
  onBack: () => void;
  connected: boolean;
  tier: string;
  needsReconnect: boolean;
  actions: RootActions;
}

export default function SettingsView({ onBack, connected, tier, needsReconnect, actions }: SettingsViewProps) {
  const { settings, write } = useSettings();
  const toggles = (group: string) =>
    TOGGLES[group]!.map(([key, label, description]) => (
      <ToggleRow key={key} label={label} description={description} on={settings?.[key] === true} disabled={settings === null} onToggle={() => write(key, (on) => !on)} />
    ));
  // Filled and centred: a bordered full-width row with text at its left reads
  // as a text field.
  const smallButton = "rounded-md bg-slate-700/60 px-3 py-1.5 text-xs font-medium hb-text-primary hover:bg-slate-600/70";

  return (
    <div className="hb-liquid-window flex flex-col" data-testid="settings-view">
      <ViewHeader title="Settings" onBack={onBack} />
      <div className="min-h-0 flex-1 overflow-y-auto px-2">
        <Section title="Account">
          <AccountSection connected={connected} tier={tier} needsReconnect={needsReconnect} actions={actions} />
        </Section>
        <Section title="General" Icon={Monitor}>
          {toggles("general")}
          <p className="px-2 py-1 text-[11px] hb-text-muted">Drop files on this window to upload them. Max file size 50 MB.</p>
          <div className="px-2">
            <button type="button" className={smallButton} onClick={() => ignore("quit_app")}>
              Quit ShotHarbor
            </button>
          </div>
        </Section>
        <Section title="Notifications" Icon={Bell}>
          {toggles("notifications")}
        </Section>
        <Section title="Auto-Capture" Icon={Eye}>
          {toggles("auto")}
          {settings?.watchFolders && <WatchedFolders paths={settings.watchFolderPaths} onChange={(paths) => write("watchFolderPaths", paths)} />}
        </Section>
        <Section title="Capture Options" Icon={Pencil}>
          {toggles("options")}
        </Section>
        <Section title="Browser extension" Icon={Shield}>
          <BridgePane />
        </Section>
        <Section title="Support">
          <div className="flex flex-col gap-1.5 px-2">
            <button type="button" className={smallButton} onClick={() => ignore("check_for_updates")}>
              Check for updates…
            </button>
            <button type="button" className={smallButton} onClick={() => ignore("reveal_log_folder")}>
              Reveal log folder
            </button>
            <button
              type="button"
              className={smallButton}
              onClick={() => {
                invokeCommand<string>("copy_recent_logs").then(copyText).catch(() => undefined);
              }}
            >
              Copy recent logs
            </button>
          </div>
        </Section>
        <Section title="Shortcuts" Icon={Keyboard}>
          <ShortcutList className="px-2 text-xs" labels={["Just Ask", "Capture Screen", "Capture Region", "Capture Window", "Record Screen"]} />
        </Section>
        <Section title="Uninstall" Icon={Trash2}>
          <div className="flex flex-col gap-1.5 px-2 text-[11px] hb-text-secondary">
            <p>Before removing ShotHarbor, use this to clean up all app data, the saved API key, browser connections and cached files so the next install starts fresh.</p>
            <p className="font-mono text-[10.5px]">Or run: shotharbor-desktop --uninstall</p>
            <button
              type="button"
              onClick={() => {
                if (window.confirm(UNINSTALL_CONFIRM)) ignore("prepare_uninstall");
              }}
              className="flex items-center justify-center gap-1.5 rounded-lg border border-red-500/40 bg-red-500/10 py-1.5 text-xs text-red-300 hover:bg-red-500/20"
            >
              <Trash2 size={14} aria-hidden="true" />
              Clean Up & Prepare for Uninstall
            </button>
            <p className="hb-text-muted">After cleanup, remove the ShotHarbor program files to complete the uninstall. Your library remains safe in the cloud.</p>
          </div>
        </Section>
        <p className="py-3 text-center text-[10.5px] hb-text-muted">
          {PRODUCT_NAME_WITH_MARK} · {POWERED_BY_NORROW}
        </p>
      </div>
    </div>
  );
}
