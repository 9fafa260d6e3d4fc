import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { removeBridge } from "../test/fakeBridge";
import { CONNECTED, SETTINGS, fakeBackend } from "../test/fakeBackend";
import { WARM_UP_NOT_BEFORE_MS } from "./microphone";

// The warm-up costs the page's process memory and holds its thread: a
// program started hidden must not pay for it until its window is shown, and
// the first spoken question must still find it done.
let visibility: DocumentVisibilityState = "hidden";
const devices = { getUserMedia: vi.fn(), enumerateDevices: vi.fn(async () => []) };

beforeEach(() => {
  vi.resetModules();
  devices.enumerateDevices.mockClear();
  visibility = "hidden";
  Object.defineProperty(document, "visibilityState", { get: () => visibility, configurable: true });
  Object.defineProperty(navigator, "mediaDevices", { value: devices, configurable: true });
  vi.stubGlobal("MediaRecorder", class {});
});
afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function start(view: "menubar" | "quick-ask") {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  fakeBackend({ get_app_state: CONNECTED, get_settings: SETTINGS, get_api_config: { apiBase: "", connected: true, isOnline: true } });
  if (view === "menubar") {
    const { default: App } = await import("../App");
    render(<App />);
    await screen.findByTestId("menubar-view");
  } else {
    const { default: QuickAskView } = await import("../views/quickask/QuickAskView");
    render(<QuickAskView onClose={() => {}} onCaptureThenAsk={() => {}} onVoicePending={() => {}} />);
  }
}

const show = () =>
  act(() => {
    visibility = "visible";
    document.dispatchEvent(new Event("visibilitychange"));
  });

// Each case loads the page afresh, which takes a while on a busy machine.
describe("the microphone warm-up", { timeout: 30_000 }, () => {
  it("does not run at a hidden start, however long the page stays hidden", async () => {
    await start("menubar");
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(devices.enumerateDevices).not.toHaveBeenCalled();
  });

  it("runs once the window is shown and the page is idle, not at the showing itself", async () => {
    await start("menubar");
    show();
    expect(devices.enumerateDevices).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(devices.enumerateDevices).toHaveBeenCalledTimes(1);
  });

  it("holds no answer of the start: a window shown at once waits out the page's first seconds", async () => {
    await start("menubar");
    show();
    await act(() => vi.advanceTimersByTimeAsync(WARM_UP_NOT_BEFORE_MS - 1500 - performance.now()));
    expect(devices.enumerateDevices).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(devices.enumerateDevices).toHaveBeenCalledTimes(1);
  });

  it("waits for a second in which the user leaves the page alone", async () => {
    await start("menubar");
    await act(() => vi.advanceTimersByTimeAsync(WARM_UP_NOT_BEFORE_MS));
    show();
    for (const input of ["pointerdown", "keydown", "wheel", "pointermove", "pointermove", "pointermove"]) {
      await act(() => vi.advanceTimersByTimeAsync(500));
      window.dispatchEvent(new Event(input));
    }
    expect(devices.enumerateDevices).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1100));
    expect(devices.enumerateDevices).toHaveBeenCalledTimes(1);
  });

  it("runs at once when quick ask is shown, even in a window not yet shown", async () => {
    await start("quick-ask");
    expect(devices.enumerateDevices).toHaveBeenCalledTimes(1);
  });
});
