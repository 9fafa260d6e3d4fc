import { useState, type ReactNode } from "react";
import { Bell, Check, CircleAlert, ExternalLink, Key } from "../../components/icons";
import { KeyEntry } from "../../components/KeyEntry";
import { Switch } from "../../components/Toggle";
import { invokeCommand } from "../../lib/bridge";
import { ShortcutList } from "../../components/ShortcutList";
import type { RootActions } from "../../lib/useRootActions";
import { ExtensionStep } from "./ExtensionStep";

function Bullets({ items }: { items: string[] }) {
  return (
    <ul className="flex flex-col gap-1">
      {items.map((text) => (
        <li key={text} className="flex gap-2">
          <span style={{ color: "var(--hb-accent)" }}>•</span>
          <span>{text}</span>
        </li>
      ))}
    </ul>
  );
}

// Opens a settings panel of the desktop; where none could be opened, says so
// under the button instead of leaving the click without an answer.
function PaneButton({ command, children }: { command: string; children: ReactNode }) {
  const [failure, setFailure] = useState<string | null>(null);
  const open = () => {
    setFailure(null);
    invokeCommand(command).catch((error: unknown) => {
      const reason = error instanceof Error ? error.message : String(error ?? "");
      setFailure(reason !== "" ? reason : "Nothing could be opened.");
    });
  };
  return (
    <>
      <button type="button" onClick={open} className="hb-btn-accent-outline w-full px-2 py-1.5 text-left text-[12px] font-medium">
        {children}
      </button>
      {failure && (
        <p role="alert" className="text-[11px]" style={{ color: "var(--hb-error)" }}>
          {failure}
        </p>
      )}
    </>
  );
}

const text = "hb-text-secondary";
const small = "text-[11px] hb-text-muted";

export interface StepProps {
  connected: boolean;
  actions: RootActions;
  launchAtLogin: boolean;
  onLaunchAtLogin: () => void;
}

export function StepContent({ id, connected, actions, launchAtLogin, onLaunchAtLogin }: StepProps & { id: string }) {
  switch (id) {
    case "welcome":
      return (
        <div className={`flex flex-col gap-3 ${text}`}>
          <p>
            ShotHarbor lives in your system tray. This guide connects your account, enables start at login, walks through the browser extension,
            what capture and audio need on this system, then shows keyboard shortcuts.
          </p>
          <Bullets
            items={[
              "Link your account so captures sync to your library.",
              "Optionally start ShotHarbor when you sign in to this computer.",
              "See what capture needs here: nothing to allow for the screen, a connected microphone for voice, and notifications if you want them.",
            ]}
          />
        </div>
      );
    case "account":
      return (
        <div className="flex flex-col gap-2.5">
          <p className={text}>Sign in on the web and connect this app so uploads go to your ShotHarbor library.</p>
          <button type="button" onClick={() => void actions.connect()} className="hb-btn-accent flex w-full items-center justify-center gap-1.5 rounded-lg py-2 font-medium">
            <ExternalLink size={16} aria-hidden="true" />
            Connect
          </button>
          <p className={`text-center ${small}`}>or paste an API key</p>
          <p className="flex items-center gap-1.5 text-[12px]">
            <Key size={14} aria-hidden="true" />
            API key
            {connected && (
              <span className="ml-auto flex items-center gap-1" style={{ color: "var(--hb-success)" }}>
                <Check size={14} aria-hidden="true" />
                Connected
              </span>
            )}
          </p>
          <KeyEntry onSave={actions.saveKey} onSaved={() => void actions.refresh()} />
          <p className={small}>Advanced: paste a key from Settings → API Keys in your dashboard.</p>
        </div>
      );
    case "extensions":
      return <ExtensionStep />;
    case "startup":
      return (
        <div className={`flex flex-col gap-2.5 ${text}`}>
          <p>Turn this on so ShotHarbor is available right after you log in—handy for shortcuts and the system tray icon without hunting for the app.</p>
          <button type="button" role="switch" aria-checked={launchAtLogin} aria-label="Launch at login" onClick={onLaunchAtLogin} className="hb-glass-nested flex w-full items-center gap-2 p-2.5 text-left">
            <span className="flex-1">
              <span className="block text-[13px] hb-text-primary">Launch at login</span>
              <span className="block text-[11px] hb-text-muted">Start ShotHarbor when you sign in to this computer</span>
            </span>
            <Switch on={launchAtLogin} />
          </button>
          <p className={small}>ShotHarbor adds itself to your desktop's startup applications. You can verify it is listed there after enabling the toggle.</p>
        </div>
      );
    case "screen":
      return (
        <div className={`flex flex-col gap-2.5 ${text}`}>
          <p>Screen capture needs no permission on this system: screenshots, region capture, and screen recording work right away.</p>
          <p className={small}>If you record the screen with audio, your microphone is set up in the next step.</p>
        </div>
      );
    case "mic":
      return (
        <div className={`flex flex-col gap-2.5 ${text}`}>
          <p>
            Microphone access is used when you record voice with screen capture, capture audio-only clips, or use features like Just Ask that need the mic.
            Pick the input device and check its level in your sound settings.
          </p>
          <PaneButton command="open_microphone_settings">Open sound settings</PaneButton>
        </div>
      );
    case "extras":
      return (
        <div className={`flex flex-col gap-2.5 ${text}`}>
          <h3 className="flex items-center gap-1.5 font-semibold hb-text-primary">
            <Bell size={16} aria-hidden="true" />
            Notifications
          </h3>
          <p>Allow notifications if you want capture-complete alerts and other status messages from ShotHarbor.</p>
          <PaneButton command="open_notifications_settings">Open notification settings</PaneButton>
          <hr className="hb-border-subtle" />
          <h3 className="font-semibold hb-text-primary">Location</h3>
          <p>
            The ShotHarbor desktop app does not read your location, and nothing here asks for it.
          </p>
          <p className={small}>
            Files and folders: ShotHarbor reads only the files you drop, open or pick and the folders you choose to watch; nothing else needs to be
            allowed.
          </p>
        </div>
      );
    case "shortcuts":
      return (
        <div className={`flex flex-col gap-2.5 ${text}`}>
          <p>These work while other apps are focused. Settings lists them; they can't be changed.</p>
          <ShortcutList labels={["Just Ask", "Capture screen", "Capture region", "Capture window", "Record screen"]} />
          <hr className="hb-border-subtle" />
          <p className={small}>
            ShotHarbor registers these shortcuts with the X server itself; no accessibility or input-monitoring permission is needed. If a shortcut never
            fires, check whether another app already uses the same key combo, then restart ShotHarbor.
          </p>
        </div>
      );
    default:
      return (
        <div className={`flex flex-col gap-3 ${text}`}>
          <p>You are ready to capture. Open ShotHarbor from the system tray anytime; Settings holds start at login, watched folders and the rest.</p>
          {connected ? (
            <p className="flex items-center gap-2 rounded-lg border p-2.5" style={{ color: "var(--hb-success)", borderColor: "var(--hb-success)", background: "#34d3991a" }}>
              <Check size={16} className="shrink-0" aria-hidden="true" />
              Account connected — uploads will sync to your library.
            </p>
          ) : (
            <p className="flex items-center gap-2 rounded-lg border p-2.5 hb-text-secondary" style={{ borderColor: "var(--hb-glass-border)", background: "var(--hb-glass-fill-dense)" }}>
              <CircleAlert size={16} className="shrink-0 opacity-60" aria-hidden="true" />
              Not connected yet — you can connect anytime from the menu or Settings.
            </p>
          )}
        </div>
      );
  }
}
