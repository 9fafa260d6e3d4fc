import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { invokeCommand, listenEvent, trimmedErrorMessage, userErrorText } from "./bridge";
import { installBridge, makeFakeBridge, removeBridge, settle } from "../test/fakeBridge";

// Promise state observer that never adds an unhandled rejection.
function track<T>(promise: Promise<T>) {
  const state: { settled: boolean; value?: T; error?: unknown } = { settled: false };
  promise.then(
    (value) => Object.assign(state, { settled: true, value }),
    (error: unknown) => Object.assign(state, { settled: true, error }),
  );
  return state;
}

describe("waiting for the page bridge", () => {
  beforeAll(async () => {
    // Load the lazily imported modules once up front, so later dynamic
    // imports resolve without real I/O while fake time stands still.
    await import("../shell/core");
    await import("../shell/event");
  });

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"], now: 0 });
  });

  afterEach(() => {
    vi.useRealTimers();
    removeBridge();
  });

  it("sends at once when the bridge is already there", async () => {
    const bridge = makeFakeBridge(async () => "last lines");
    installBridge(bridge);

    const result = track(invokeCommand("copy_recent_logs"));
    await settle();

    expect(vi.getTimerCount()).toBe(0);
    expect(bridge.invoke).toHaveBeenCalledExactlyOnceWith("copy_recent_logs", {});
    expect(result).toEqual({ settled: true, value: "last lines" });
  });

  it("sends the page's very first command within the caller's own turn, loading nothing first", async () => {
    vi.resetModules();
    const fresh = await import("./bridge");
    const bridge = makeFakeBridge(async () => ({ onboardingComplete: true }));
    installBridge(bridge);

    const result = track(fresh.invokeCommand("get_settings"));

    expect(bridge.invoke).toHaveBeenCalledExactlyOnceWith("get_settings", {});
    await settle();
    expect(result).toEqual({ settled: true, value: { onboardingComplete: true } });
  });

  it("finds a bridge that turns up at 120 ms with the check at 150 ms", async () => {
    const bridge = makeFakeBridge(async () => true);
    const result = track(invokeCommand("window:is_maximized"));

    await vi.advanceTimersByTimeAsync(120);
    installBridge(bridge);
    await vi.advanceTimersByTimeAsync(29);
    await settle();
    expect(bridge.invoke).not.toHaveBeenCalled();

    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(bridge.invoke).toHaveBeenCalledExactlyOnceWith("window:is_maximized", {});
    expect(result).toEqual({ settled: true, value: true });
  });

  it("gives up just over the time-out when there is no bridge, sending nothing", async () => {
    const command = track(invokeCommand("copy_recent_logs"));
    const handler = vi.fn();
    const subscription = track(listenEvent("app-focused", handler));

    await vi.advanceTimersByTimeAsync(10_000);
    await settle();
    expect(command.settled).toBe(false);
    expect(subscription.settled).toBe(false);

    await vi.advanceTimersByTimeAsync(50);
    await settle();
    expect(command.error).toBeInstanceOf(Error);
    expect((command.error as Error).message).toMatch(/not running inside the ShotHarbor desktop shell/);
    expect(subscription.value).toBeTypeOf("function");
    expect(() => subscription.value?.()).not.toThrow();

    // A bridge that shows up afterwards sees neither the command nor a subscription.
    const late = makeFakeBridge();
    installBridge(late);
    late.emit("app-focused");
    expect(late.invoke).not.toHaveBeenCalled();
    expect(late.listen).not.toHaveBeenCalled();
    expect(handler).not.toHaveBeenCalled();
  });
});

describe("commands and events through the bridge", () => {
  afterEach(removeBridge);

  it("passes the arguments object through unchanged", async () => {
    const bridge = makeFakeBridge();
    installBridge(bridge);
    const args = { width: 480, height: 640, nested: { keep: ["as", "is"] } };

    await invokeCommand("window:set_size", args);

    expect(bridge.invoke.mock.calls[0]?.[1]).toBe(args);
  });

  it.each([
    ["a text", "Recorder is busy"],
    ["a recording error", JSON.stringify({ message: "No microphone", stage: "audio" })],
    ["an object", { code: 7 }],
  ])("rejects with the command's failure value unchanged (%s)", async (_label, failure) => {
    installBridge(makeFakeBridge(() => Promise.reject(failure)));

    await expect(invokeCommand("start_recording")).rejects.toBe(failure);
  });

  it("delivers events to the handler until unsubscribed, then drops the subscription", async () => {
    const bridge = makeFakeBridge();
    installBridge(bridge);
    const handler = vi.fn();

    const unlisten = await listenEvent("capture-status", handler);
    bridge.emit("capture-status", { message: "Uploading" });
    bridge.emit("refresh-state");
    unlisten();
    await Promise.resolve();
    bridge.emit("capture-status", { message: "Done" });

    expect(handler).toHaveBeenCalledExactlyOnceWith(
      expect.objectContaining({ event: "capture-status", payload: { message: "Uploading" } }),
    );
    expect(bridge.unlisten).toHaveBeenCalledWith("capture-status", expect.any(Number));
    expect(bridge.subscriptionCount()).toBe(0);
  });
});

describe("trimmedErrorMessage", () => {
  it.each<[string, unknown, string | null]>([
    ["text", "  Not signed in \n", "Not signed in"],
    ["blank text", " \t\n", null],
    ["empty text", "", null],
    ["Error", new Error("  Upload failed  "), "Upload failed"],
    ["Error without message", new Error(""), null],
    ["Error subclass", new TypeError("bad input"), "bad input"],
    ["object with message", { message: "looks like an error" }, null],
    ["number", 42, null],
    ["null", null, null],
    ["undefined", undefined, null],
  ])("%s", (_label, error, expected) => {
    expect(trimmedErrorMessage(error)).toBe(expected);
  });
});

describe("userErrorText", () => {
  it.each([true, false])("answers the fallback when the error carries no usable message (preferring the backend's: %s)", (prefer) => {
    for (const error of [undefined, null, "", "   ", new Error(" "), { message: "not an Error" }, 42]) {
      expect(userErrorText(error, "Failed to connect", "settings-api-key", { preferServerMessage: prefer })).toBe("Failed to connect");
    }
  });

  it.each<[string, unknown]>([
    ["a text", "Native host missing"],
    ["an Error", new Error("Native host missing")],
  ])("prefers a usable backend message given as %s", (_label, error) => {
    expect(userErrorText(error, "Something went wrong", "tutorial-extensions", { preferServerMessage: true })).toBe(
      "Native host missing",
    );
  });

  it.each<[string, { preferServerMessage?: boolean } | undefined]>([
    ["no options", undefined],
    ["empty options", {}],
    ["preferServerMessage false", { preferServerMessage: false }],
  ])("answers the fallback for a useful message with %s", (_label, options) => {
    expect(userErrorText("Invalid API key", "Failed to connect", "settings-api-key", options)).toBe(
      "Failed to connect",
    );
  });
});
