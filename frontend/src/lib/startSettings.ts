// The settings decide the page's first view: the guide or the panel. They are
// asked for as the page's script starts, while its fonts load, not after the
// first render; and when they call for the guide, its script is fetched at
// once rather than after React has rendered its placeholder.
import { invokeCommand } from "./bridge";
import type { Settings } from "./types";

let early: Promise<Settings> | null = null;

// The start's moments in the page's performance timeline, for the web UI
// benchmark to read.
export function markStart(name: "page-script" | "page-fonts" | "page-settings" | "page-guide-script" | "page-guide-mounted" | "page-guide-drawn"): void {
  if (typeof performance !== "undefined" && typeof performance.mark === "function") performance.mark(name);
}

export function askSettingsEarly(loadGuide: () => Promise<unknown>): void {
  let guideAsked = false;
  const fetchGuide = () => {
    if (guideAsked) return;
    guideAsked = true;
    loadGuide().then(
      () => markStart("page-guide-script"),
      () => undefined,
    );
  };
  // A window already on screen as the page starts is the first start's,
  // presented for the guide (a start past it leaves the window hidden): the
  // guide's script is fetched at once, beside the settings, not after them.
  if (typeof document !== "undefined" && document.visibilityState === "visible") fetchGuide();
  const asked = invokeCommand<Settings>("get_settings");
  early = asked;
  asked.then(
    (settings) => {
      markStart("page-settings");
      if (settings.onboardingComplete !== true) fetchGuide();
    },
    () => undefined,
  );
}

/** The early answer once (the root's first look), else a new call. */
export function startSettings(): Promise<Settings> {
  const taken = early ?? invokeCommand<Settings>("get_settings");
  early = null;
  return taken;
}
