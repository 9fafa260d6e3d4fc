import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import App from "./App";
import { installBridge, makeFakeBridge, removeBridge } from "./test/fakeBridge";

afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

// The window spends most of its life hidden in the tray: once the page has
// loaded and heard back from the backend, nothing of its own may keep ticking
// (a poll, an interval, an animation loop), or the hidden program keeps waking.
describe("an idle page", () => {
  it("leaves no timer, interval or animation frame pending once loaded", async () => {
    vi.useFakeTimers({
      shouldAdvanceTime: true,
      toFake: ["setTimeout", "setInterval", "requestAnimationFrame", "requestIdleCallback"],
    });
    const bridge = makeFakeBridge(async (name) => (name === "copy_recent_logs" ? "a line" : null));
    installBridge(bridge);

    render(<App />);
    // vi.waitFor polls on the real clock, so it leaves no timer of its own.
    await vi.waitFor(() => expect(screen.getByTestId("placeholder-status").textContent).toBe("Recent logs"));
    await vi.waitFor(() => expect(bridge.subscriptionCount("app-focused")).toBe(1));

    expect(vi.getTimerCount()).toBe(0);
  });
});
