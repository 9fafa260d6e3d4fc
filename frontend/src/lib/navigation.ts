import type { ViewId } from "./types";

// Which view the window shows, and every rule that decides whether a switch
// applies now, later or never, in one place.
//
// Who asks matters: the view on screen leaving by its own buttons (back,
// close, Cancel, Complete) always gets its way, while a switch asked for from
// outside the window (the tray, a shortcut, a backend event) waits while the
// recording view holds the window, so a running recording is never hidden.
// A view names itself as the source; one that is no longer on screen (its
// command answered after something else took the window) is not obeyed.

export type NavigationSource = ViewId | "outside";

export interface NavigationState {
  view: ViewId;
  // "undecided" until the settings say whether the guide runs; while it is
  // "open" it has the window and every switch is dropped.
  guide: "undecided" | "open" | "closed";
  // The recording view is selecting, recording or processing.
  recordingBusy: boolean;
  // The last outside switch asked for while the recording was busy.
  waiting: ViewId | null;
  // The screenshot waiting for annotation; never dropped by going to the panel.
  annotation: string | null;
}

export type NavigationAction =
  | { type: "request"; target: ViewId; source: NavigationSource }
  | { type: "recording-busy"; busy: boolean }
  | { type: "guide"; open: boolean }
  | { type: "annotate"; image: string }
  | { type: "annotation-done" };

export const INITIAL_NAVIGATION: NavigationState = {
  view: "menubar",
  guide: "undecided",
  recordingBusy: false,
  waiting: null,
  annotation: null,
};

function resolve(state: NavigationState, target: ViewId): ViewId {
  return target === "menubar" && state.annotation !== null ? "annotation" : target;
}

function show(state: NavigationState, target: ViewId): NavigationState {
  const view = resolve(state, target);
  // Leaving the recording view ends its hold on the window, whatever its phase.
  const recordingBusy = view === "recording" && state.view === "recording" && state.recordingBusy;
  return { ...state, view, recordingBusy, waiting: null };
}

function request(state: NavigationState, target: ViewId, source: NavigationSource): NavigationState {
  if (state.guide === "open") return state;
  if (source !== "outside" && source !== state.view) return state;
  const holding = state.view === "recording" && state.recordingBusy;
  if (holding && source === "outside") {
    const wanted = resolve(state, target);
    return { ...state, waiting: wanted === "recording" ? null : wanted };
  }
  // The recording view's own exit ends its phase: a switch that was waiting
  // for that end comes next.
  if (holding && state.waiting !== null) return show(state, state.waiting);
  return show(state, target);
}

export function navigate(state: NavigationState, action: NavigationAction): NavigationState {
  switch (action.type) {
    case "request":
      return request(state, action.target, action.source);
    case "recording-busy":
      if (state.view !== "recording" || state.recordingBusy === action.busy) return state;
      if (action.busy) return { ...state, recordingBusy: true };
      return state.waiting !== null ? show(state, state.waiting) : { ...state, recordingBusy: false };
    case "guide":
      if (state.guide === (action.open ? "open" : "closed")) return state;
      if (action.open) return { ...state, guide: "open", view: "menubar", recordingBusy: false, waiting: null };
      // The panel follows the guide (or the screenshot that waited through it).
      return show({ ...state, guide: "closed" }, "menubar");
    case "annotate":
      return request({ ...state, annotation: action.image }, "annotation", "outside");
    case "annotation-done":
      return request({ ...state, annotation: null }, "menubar", "annotation");
  }
}
