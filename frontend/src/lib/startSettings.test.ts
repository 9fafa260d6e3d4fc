import { afterEach, describe, expect, it, vi } from "vitest";
import { SETTINGS, fakeBackend } from "../test/fakeBackend";
import { removeBridge } from "../test/fakeBridge";
import { askSettingsEarly, startSettings } from "./startSettings";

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

  it("a failed early call is the root's failure, and fetches no guide", async () => {
    fakeBackend({ get_settings: () => { throw "no settings"; } });
    const loadGuide = vi.fn(() => Promise.resolve());
    askSettingsEarly(loadGuide);
    await expect(startSettings()).rejects.toBe("no settings");
    expect(loadGuide).not.toHaveBeenCalled();
  });
});
