import { useEffect, useRef, useState } from "react";
import { Bell, CircleCheckBig, Key, Keyboard, LogIn, Mic, Monitor, Puzzle, Sparkles, type LucideIcon } from "../../components/icons";
import { invokeCommand, setWindowSize } from "../../lib/bridge";
import { useCommand } from "../../lib/useCommand";
import { markStart } from "../../lib/startSettings";
import type { Settings } from "../../lib/types";
import type { RootActions } from "../../lib/useRootActions";
import { StepContent } from "./StepContent";

export const STEPS: Array<{ id: string; title: string; Icon: LucideIcon }> = [
  { id: "welcome", title: "Welcome", Icon: Sparkles },
  { id: "account", title: "Account", Icon: Key },
  { id: "extensions", title: "Browser extensions", Icon: Puzzle },
  { id: "startup", title: "Open at login", Icon: LogIn },
  { id: "screen", title: "Screen capture", Icon: Monitor },
  { id: "mic", title: "Microphone", Icon: Mic },
  { id: "extras", title: "Alerts & location", Icon: Bell },
  { id: "shortcuts", title: "Shortcuts", Icon: Keyboard },
  { id: "done", title: "All set", Icon: CircleCheckBig },
];

export function stepSize(id: string): [number, number] {
  return id === "extensions" ? [400, 620] : [360, 560];
}

export interface OnboardingProps {
  connected: boolean;
  actions: RootActions;
  onFinish: () => void;
}

export default function OnboardingWizard({ connected, actions, onFinish }: OnboardingProps) {
  const [step, setStep] = useState(0);
  const [launchAtLogin, setLaunchAtLogin] = useState(true);
  // The switch's value as last set, so a second click before a render flips
  // the first's; once the user has set it, a late read no longer moves it.
  const launchAtLoginNow = useRef(true);
  const launchAtLoginSet = useRef(false);
  const showLaunchAtLogin = (on: boolean) => {
    launchAtLoginNow.current = on;
    setLaunchAtLogin(on);
  };
  const [icon, setIcon] = useState("/icon.png");
  const first = useRef(true);

  useCommand<Settings>("get_settings", undefined, {
    onAnswer: (settings) => {
      if (!launchAtLoginSet.current) showLaunchAtLogin(settings.launchAtLogin);
    },
  });

  // Its mount and first frame, for the web UI benchmark's split of the first start.
  useEffect(() => {
    markStart("page-guide-mounted");
    const frame = requestAnimationFrame(() => markStart("page-guide-drawn"));
    return () => cancelAnimationFrame(frame);
  }, []);

  // The root presents the guide at 420×620; each step after that has its own
  // size, and the guide stays centred on its monitor.
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    void setWindowSize(...stepSize(STEPS[step]!.id), { keepCentered: true });
  }, [step]);

  const toggleLaunchAtLogin = async () => {
    const next = !launchAtLoginNow.current;
    launchAtLoginSet.current = true;
    showLaunchAtLogin(next);
    try {
      const settings = await invokeCommand<Settings>("get_settings");
      await invokeCommand("update_settings", { settings: { ...settings, launchAtLogin: next } });
    } catch (error) {
      console.error("Failed to change launch at login:", error);
    }
  };

  const current = STEPS[step]!;
  const last = step === STEPS.length - 1;
  return (
    <div className="hb-liquid-window flex flex-col" data-testid="onboarding" data-step={current.id}>
      <header data-shotharbor-drag-region className="flex h-12 shrink-0 select-none items-center gap-2 border-b hb-border-subtle pl-[5.75rem] pr-3">
        <img src={icon} alt="" width={20} height={20} className="rounded" onError={() => setIcon((src) => (src === "/icon.png" ? "/icon.svg" : src))} />
        <span className="hb-page-title">ShotHarbor</span>
        <span className="text-[11px] hb-text-secondary">Set up</span>
        <button type="button" onClick={onFinish} className="ml-auto text-[11px] hb-text-muted hover:text-slate-100">
          Skip
        </button>
      </header>
      <div className="flex items-center gap-3 px-4 pb-2 pt-3">
        <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg" style={{ background: "var(--hb-accent-muted)" }}>
          <current.Icon size={20} className="text-indigo-400" />
        </span>
        <div className="min-w-0">
          <h1 className="truncate text-[15px] font-semibold">{current.title}</h1>
          <p className="text-[11px] hb-text-muted">
            Step {step + 1} of {STEPS.length}
          </p>
        </div>
      </div>
      <div className="hb-glass-nested mx-4 min-h-0 flex-1 overflow-y-auto p-3 text-[12.5px]">
        <StepContent id={current.id} connected={connected} actions={actions} launchAtLogin={launchAtLogin} onLaunchAtLogin={() => void toggleLaunchAtLogin()} />
      </div>
      <div className="flex gap-1 px-4 pt-3" aria-hidden="true">
        {STEPS.map((s, index) => (
          <span key={s.id} className="h-1 flex-1 rounded-full" style={{ background: index <= step ? "var(--hb-accent)" : "var(--hb-glass-highlight)" }} />
        ))}
      </div>
      <div className="flex gap-2 p-4">
        <button type="button" disabled={step === 0} onClick={() => setStep((s) => Math.max(0, s - 1))} className="hb-btn-ghost w-1/3 rounded-lg border hb-border-subtle py-2 disabled:opacity-40">
          Back
        </button>
        <button type="button" onClick={() => (last ? onFinish() : setStep((s) => Math.min(STEPS.length - 1, s + 1)))} className="hb-btn-accent w-2/3 rounded-lg py-2 font-medium">
          {last ? "Start using ShotHarbor" : "Continue"}
        </button>
      </div>
    </div>
  );
}
