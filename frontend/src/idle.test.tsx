import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import App from "./App";
import { removeBridge } from "./test/fakeBridge";
import { CONNECTED, SETTINGS, fakeBackend } from "./test/fakeBackend";

afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

// The window spends most of its life hidden in the tray: once the page has
// loaded and heard back from the backend, nothing of its own may keep ticking
// (a poll, an interval, an animation loop), or the hidden program keeps waking.
describe("an idle page", () => {
  it("leaves no timer, interval or animation frame running once loaded", async () => {
    vi.useFakeTimers({
      shouldAdvanceTime: true,
      toFake: ["setTimeout", "setInterval", "requestAnimationFrame", "requestIdleCallback"],
    });
    const bridge = fakeBackend({ get_app_state: CONNECTED, get_settings: SETTINGS });

    render(<App />);
    // vi.waitFor polls on the real clock, so it leaves no timer of its own.
    await vi.waitFor(() => expect(screen.getByTestId("menubar-view")).toBeTruthy());
    await vi.waitFor(() => expect(bridge.subscriptionCount("app-focused")).toBe(1));

    // A one-off (a status line clearing itself) may still be due; nothing
    // may be left once ten minutes have passed.
    await vi.advanceTimersByTimeAsync(10 * 60 * 1000);
    expect(vi.getTimerCount()).toBe(0);
  });
});
