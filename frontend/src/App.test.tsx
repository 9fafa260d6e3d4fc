import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import App from "./App";
import { installBridge, makeFakeBridge, removeBridge } from "./test/fakeBridge";

afterEach(() => {
  cleanup();
  removeBridge();
});

describe("placeholder root", () => {
  it("shows the backend's recent log lines", async () => {
    const bridge = makeFakeBridge(async (name) => (name === "copy_recent_logs" ? "first line\nsecond line" : null));
    installBridge(bridge);

    render(<App />);

    await waitFor(() => expect(screen.getByTestId("placeholder-status").textContent).toBe("Recent logs"));
    expect(screen.getByTestId("placeholder-answer").textContent).toBe("first line\nsecond line");
    expect(bridge.invoke).toHaveBeenCalledWith("copy_recent_logs", {});
  });

  it("shows the failure text when the command fails", async () => {
    installBridge(makeFakeBridge(() => Promise.reject("log folder unreadable")));

    render(<App />);

    await waitFor(() =>
      expect(screen.getByTestId("placeholder-status").textContent).toBe("Could not load recent logs"),
    );
    expect(screen.getByTestId("placeholder-answer").textContent).toBe("log folder unreadable");
  });

  it("counts focus events and unsubscribes when unmounted", async () => {
    const bridge = makeFakeBridge(async () => "");
    installBridge(bridge);

    const { unmount } = render(<App />);
    await waitFor(() => expect(bridge.subscriptionCount("app-focused")).toBe(1));
    act(() => {
      bridge.emit("app-focused");
      bridge.emit("app-focused");
    });
    expect(screen.getByTestId("placeholder-focus-count").textContent).toBe("2");

    unmount();
    await waitFor(() => expect(bridge.subscriptionCount()).toBe(0));
  });

  it("drops a subscription that was still being set up at unmount", async () => {
    const bridge = makeFakeBridge(async () => "");
    installBridge(bridge);

    const { unmount } = render(<App />);
    unmount();

    await waitFor(() => expect(bridge.listen).toHaveBeenCalledWith("app-focused", expect.any(Function)));
    await waitFor(() => expect(bridge.subscriptionCount()).toBe(0));
  });

  it("marks its header bar as a window drag region", () => {
    installBridge(makeFakeBridge(async () => ""));
    render(<App />);
    const header = screen.getByRole("banner");
    expect(header.hasAttribute("data-shotharbor-drag-region")).toBe(true);
    expect(header.getAttribute("data-shotharbor-drag-region")).not.toBe("false");
  });
});
