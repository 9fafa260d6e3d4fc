// The settings decide the page's first view: the guide or the panel. They are
// asked for as the page's script starts, while its fonts load, not after the
// first render; and when they call for the guide, its script is fetched at
// once. The first render waits for both, so it draws the view the settings
// chose straight away, not a placeholder first.
import { invokeCommand } from "./bridge";
import type { Settings } from "./types";

let early: Promise<Settings> | null = null;
// The early answer once it is in, until the root takes it.
let earlyAnswer: Settings | null = null;

// The start's moments in the page's performance timeline, for the web UI
// benchmark to read.
export function markStart(name: "page-script" | "page-fonts" | "page-settings" | "page-guide-script" | "page-guide-mounted" | "page-guide-drawn"): void {
  if (typeof performance !== "undefined" && typeof performance.mark === "function") performance.mark(name);
}

/** Settles once the settings have answered (or failed) and, when they call for the guide, its script is in (or failed). */
export function askSettingsEarly(loadGuide: () => Promise<unknown>): Promise<void> {
  let guide: Promise<void> | null = null;
  const fetchGuide = () => {
    guide ??= loadGuide().then(
      () => markStart("page-guide-script"),
      () => undefined,
    );
    return guide;
  };
  // A window already on screen as the page starts is the first start's,
  // presented for the guide (a start past it leaves the window hidden): the
  // guide's script is fetched at once, beside the settings, not after them.
  if (typeof document !== "undefined" && document.visibilityState === "visible") void fetchGuide();
  const asked = invokeCommand<Settings>("get_settings");
  early = asked;
  earlyAnswer = null;
  return asked.then(
    (settings) => {
      markStart("page-settings");
      if (early === asked) earlyAnswer = settings;
      if (settings.onboardingComplete !== true) return fetchGuide();
    },
    () => undefined,
  );
}

/** Whether the early answer, already in and not yet taken, opens the guide; undefined while it is not in. */
export function knownStartGuide(): boolean | undefined {
  return earlyAnswer === null ? undefined : earlyAnswer.onboardingComplete !== true;
}

/** The early answer once (the root's first look), else a new call. */
export function startSettings(): Promise<Settings> {
  const taken = early ?? invokeCommand<Settings>("get_settings");
  early = null;
  earlyAnswer = null;
  return taken;
}
