import { describe, expect, it } from "vitest";
import { INITIAL_NAVIGATION, navigate, type NavigationAction, type NavigationState } from "./navigation";

const CLOSED: NavigationState = { ...INITIAL_NAVIGATION, guide: "closed" };
const RECORDING: NavigationState = { ...CLOSED, view: "recording", recordingBusy: true };

function run(state: NavigationState, ...actions: NavigationAction[]): NavigationState {
  return actions.reduce(navigate, state);
}
const outside = (target: NavigationState["view"]): NavigationAction => ({ type: "request", target, source: "outside" });
const from = (source: NavigationState["view"], target: NavigationState["view"] = "menubar"): NavigationAction => ({ type: "request", target, source });
const busy = (on: boolean): NavigationAction => ({ type: "recording-busy", busy: on });

// A row expects the final state, or, where the way there matters (a switch
// that must wait before it applies), the state after every action.
type Expected = Partial<NavigationState>;

describe("navigation", () => {
  const cases: Array<[string, NavigationState, NavigationAction[], Expected | Expected[]]> = [
    ["a view's own exit applies", { ...CLOSED, view: "settings" }, [from("settings")], { view: "menubar" }],
    ["an outside switch applies while nothing holds the window", { ...CLOSED, view: "history" }, [outside("quick-ask")], { view: "quick-ask" }],
    ["an exit from a view no longer on screen is not obeyed", { ...CLOSED, view: "settings" }, [from("quick-ask")], { view: "settings" }],
    ["the idle recording view gives way at once", { ...CLOSED, view: "recording" }, [outside("settings")], { view: "settings" }],
    ["an outside switch waits while the recording is busy", RECORDING, [outside("quick-ask")], { view: "recording", waiting: "quick-ask" }],
    ["the last outside switch is the one that waits", RECORDING, [outside("quick-ask"), outside("stats")], { view: "recording", waiting: "stats" }],
    ["asking for the recording itself while it is busy forgets the waiting one", RECORDING, [outside("quick-ask"), outside("recording")], { view: "recording", waiting: null }],
    ["the waiting switch applies when the phase ends", RECORDING, [outside("quick-ask"), busy(false)], [{ view: "recording" }, { view: "quick-ask", waiting: null, recordingBusy: false }]],
    ["the phase ending without a waiting switch keeps the view", RECORDING, [busy(false)], { view: "recording", recordingBusy: false }],
    ["the recording view's own exit (Cancel, Complete) applies while busy", RECORDING, [from("recording")], { view: "menubar", recordingBusy: false }],
    ["an exit ends the phase: the waiting switch comes next", RECORDING, [outside("history"), from("recording")], [{ view: "recording" }, { view: "history", waiting: null }]],
    ["a late report of the left view's phase changes nothing", RECORDING, [from("recording"), busy(true), busy(false)], { view: "menubar", recordingBusy: false }],
    ["a busy report from a view not on screen is ignored", { ...CLOSED, view: "settings" }, [busy(true), outside("stats")], { view: "stats" }],
    ["the guide keeps the window: every switch is dropped", { ...INITIAL_NAVIGATION, guide: "open" }, [outside("quick-ask"), outside("recording"), from("menubar", "stats")], { view: "menubar" }],
    ["the panel follows the guide", { ...INITIAL_NAVIGATION, guide: "open" }, [outside("settings"), { type: "guide", open: false }], { view: "menubar", guide: "closed" }],
    ["a screenshot waits through the guide and follows it", { ...INITIAL_NAVIGATION, guide: "open" }, [{ type: "annotate", image: "png" }, { type: "guide", open: false }], { view: "annotation", annotation: "png" }],
    ["an unsaved annotation is never left for the panel", CLOSED, [{ type: "annotate", image: "png" }, outside("settings"), from("settings")], { view: "annotation", annotation: "png" }],
    ["a finished annotation goes to the panel", CLOSED, [{ type: "annotate", image: "png" }, { type: "annotation-done" }], { view: "menubar", annotation: null }],
    ["an annotation finished out of sight forgets the image only", CLOSED, [{ type: "annotate", image: "png" }, outside("stats"), { type: "annotation-done" }], { view: "stats", annotation: null }],
    ["a screenshot waits for a busy recording", RECORDING, [{ type: "annotate", image: "png" }, busy(false)], [{ view: "recording" }, { view: "annotation" }]],
    ["a recording's own exit to the panel shows the waiting screenshot", RECORDING, [{ type: "annotate", image: "png" }, from("recording")], [{ view: "recording" }, { view: "annotation" }]],
  ];
  it.each(cases)("%s", (_, state, actions, expected) => {
    const states = actions.map((__, step) => run(state, ...actions.slice(0, step + 1)));
    expect(Array.isArray(expected) ? states : states[states.length - 1]).toMatchObject(expected);
  });

  it("answers the same state when nothing changes, so the root does not render or resize", () => {
    const guided = { ...INITIAL_NAVIGATION, guide: "open" as const };
    expect(navigate(guided, outside("stats"))).toBe(guided);
    expect(navigate(CLOSED, busy(true))).toBe(CLOSED);
    expect(navigate(CLOSED, from("stats"))).toBe(CLOSED);
    // The root's own look at the settings, after a first render that already knew them.
    expect(navigate(guided, { type: "guide", open: true })).toBe(guided);
    const settings = { ...CLOSED, view: "settings" as const };
    expect(navigate(settings, { type: "guide", open: false })).toBe(settings);
  });
});
