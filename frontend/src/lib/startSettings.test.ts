import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SETTINGS, fakeBackend } from "../test/fakeBackend";
import { removeBridge } from "../test/fakeBridge";
import { askSettingsEarly, startSettings } from "./startSettings";

let visibility: DocumentVisibilityState = "hidden";
beforeEach(() => {
  visibility = "hidden";
  Object.defineProperty(document, "visibilityState", { get: () => visibility, configurable: true });
});
afterEach(() => removeBridge());

describe("settings asked for as the page starts", () => {
  it.each([
    [false, 1],
    [true, 0],
  ])("onboardingComplete %s fetches the guide's script %i times, before anything renders", async (complete, loads) => {
    const backend = fakeBackend({ get_settings: { ...SETTINGS, onboardingComplete: complete } });
    const loadGuide = vi.fn(() => Promise.resolve());
    askSettingsEarly(loadGuide);
    await vi.waitFor(() => expect(backend.calls("get_settings")).toHaveLength(1));
    // The root's first look takes the early answer; only a later one asks again.
    await expect(startSettings()).resolves.toMatchObject({ onboardingComplete: complete });
    await vi.waitFor(() => expect(loadGuide).toHaveBeenCalledTimes(loads));
    expect(backend.calls("get_settings")).toHaveLength(1);
    await startSettings();
    expect(backend.calls("get_settings")).toHaveLength(2);
  });

  // Only the guide's first start shows the window as the page starts.
  it("in a window already shown, fetches the guide's script at once, before the settings answer, and once", async () => {
    visibility = "visible";
    let answer!: (settings: unknown) => void;
    fakeBackend({ get_settings: () => new Promise((resolve) => (answer = resolve)) });
    const loadGuide = vi.fn(() => Promise.resolve());
    askSettingsEarly(loadGuide);
    expect(loadGuide).toHaveBeenCalledTimes(1);
    await vi.waitFor(() => expect(answer).toBeTypeOf("function"));
    answer({ ...SETTINGS, onboardingComplete: false });
    await expect(startSettings()).resolves.toMatchObject({ onboardingComplete: false });
    expect(loadGuide).toHaveBeenCalledTimes(1);
  });

  it("a failed early call is the root's failure, and fetches no guide", async () => {
    fakeBackend({ get_settings: () => { throw "no settings"; } });
    const loadGuide = vi.fn(() => Promise.resolve());
    askSettingsEarly(loadGuide);
    await expect(startSettings()).rejects.toBe("no settings");
    expect(loadGuide).not.toHaveBeenCalled();
  });
});
