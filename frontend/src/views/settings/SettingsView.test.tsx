import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import SettingsView from "./SettingsView";
import { removeBridge } from "../../test/fakeBridge";
import { SETTINGS, fakeBackend } from "../../test/fakeBackend";
import type { RootActions } from "../../lib/useRootActions";

afterEach(() => {
  cleanup();
  removeBridge();
});

const actions = { connect: vi.fn(), saveKey: vi.fn(), disconnect: vi.fn() } as unknown as RootActions;

function view(props: Partial<{ connected: boolean; tier: string; needsReconnect: boolean }> = {}) {
  render(<SettingsView onBack={() => {}} connected={props.connected ?? true} tier={props.tier ?? "none"} needsReconnect={props.needsReconnect ?? false} actions={actions} />);
}

const toggle = (label: string) => screen.getByRole("switch", { name: label }) as HTMLButtonElement;

describe("settings view", () => {
  it("keeps the toggles disabled until the settings are read", async () => {
    let answer: (value: unknown) => void = () => {};
    const bridge = fakeBackend({ get_settings: () => new Promise((resolve) => (answer = resolve)) });
    view();
    fireEvent.click(toggle("Capture sound"));
    expect(toggle("Capture sound").disabled).toBe(true);
    await waitFor(() => expect(bridge.calls("get_settings")).toHaveLength(1));
    answer(SETTINGS);
    await waitFor(() => expect(toggle("Capture sound").disabled).toBe(false));
    expect(bridge.calls("update_settings")).toEqual([]);
  });

  it("a toggle sends the whole object with that one key changed", async () => {
    const bridge = fakeBackend({ get_settings: SETTINGS, update_settings: null });
    view();
    await waitFor(() => expect(toggle("Save captures as private").disabled).toBe(false));
    fireEvent.click(toggle("Save captures as private"));
    expect(toggle("Save captures as private").getAttribute("aria-checked")).toBe("true");
    await waitFor(() => expect(bridge.calls("update_settings")).toEqual([{ settings: { ...SETTINGS, capturePrivate: true } }]));
  });

  it("two clicks on a switch before a render flip it twice", async () => {
    const bridge = fakeBackend({ get_settings: SETTINGS, update_settings: null });
    view();
    await waitFor(() => expect(toggle("Capture sound").disabled).toBe(false));
    act(() => {
      toggle("Capture sound").click();
      toggle("Capture sound").click();
    });
    expect(toggle("Capture sound").getAttribute("aria-checked")).toBe("true");
    await waitFor(() => expect(bridge.calls("update_settings")).toHaveLength(2));
    expect(bridge.calls("update_settings")).toEqual([{ settings: { ...SETTINGS, captureSound: false } }, { settings: SETTINGS }]);
  });

  it("writes one after another, and re-reads the settings after a failed write", async () => {
    let release: () => void = () => {};
    let stored = { ...SETTINGS };
    const bridge = fakeBackend({
      get_settings: () => stored,
      update_settings: (args: Record<string, unknown>) => {
        if (bridge.calls("update_settings").length === 1) {
          return new Promise((_, reject) => (release = () => reject("keyring locked")));
        }
        stored = args.settings as typeof SETTINGS;
        return null;
      },
    });
    view();
    await waitFor(() => expect(toggle("Capture sound").disabled).toBe(false));
    fireEvent.click(toggle("Capture sound"));
    fireEvent.click(toggle("Notifications"));
    await waitFor(() => expect(bridge.calls("update_settings")).toHaveLength(1));
    release();
    await waitFor(() => expect(bridge.calls("update_settings")).toHaveLength(2));
    expect(bridge.calls("update_settings")[1]).toEqual({ settings: { ...SETTINGS, captureSound: false, notifications: false } });
    await waitFor(() => expect(bridge.calls("get_settings")).toHaveLength(2));
    expect(toggle("Notifications").getAttribute("aria-checked")).toBe("false");
    expect(toggle("Capture sound").getAttribute("aria-checked")).toBe("false");
  });

  it("a change made while the settings are read back after a failure is kept, not shown as reverted", async () => {
    let stored = { ...SETTINGS };
    let answerReadBack: () => void = () => {};
    const bridge = fakeBackend({
      get_settings: () => {
        if (bridge.calls("get_settings").length === 1) return stored;
        const snapshot = { ...stored };
        return new Promise((resolve) => (answerReadBack = () => resolve(snapshot)));
      },
      update_settings: (args: Record<string, unknown>) => {
        if (bridge.calls("update_settings").length === 1) throw "keyring locked";
        stored = args.settings as typeof SETTINGS;
        return null;
      },
    });
    view();
    await waitFor(() => expect(toggle("Capture sound").disabled).toBe(false));
    fireEvent.click(toggle("Capture sound"));
    await waitFor(() => expect(bridge.calls("get_settings")).toHaveLength(2));
    fireEvent.click(toggle("Notifications"));
    answerReadBack();
    await waitFor(() => expect(bridge.calls("update_settings")).toHaveLength(2));
    expect(stored.notifications).toBe(false);
    expect(toggle("Notifications").getAttribute("aria-checked")).toBe("false");
  });

  it("watched folders: the defaults are shown; add and remove send the shown list", async () => {
    const bridge = fakeBackend({ get_settings: { ...SETTINGS, watchFolders: true }, update_settings: null, "dialog:open": "/home/u/Pictures" });
    view();
    await screen.findByText("~/Screenshots");
    expect(screen.getByText("~/Desktop")).toBeTruthy();
    fireEvent.click(screen.getByText("+ Add folder"));
    await waitFor(() => expect(bridge.calls("update_settings").at(-1)).toEqual({ settings: { ...SETTINGS, watchFolders: true, watchFolderPaths: ["~/Screenshots", "~/Desktop", "/home/u/Pictures"] } }));
    expect(bridge.calls("dialog:open")).toEqual([{ directory: true, multiple: false, title: "Select folder to watch" }]);
    fireEvent.click(screen.getByLabelText("Stop watching ~/Desktop"));
    await waitFor(() => expect((bridge.calls("update_settings").at(-1) as { settings: typeof SETTINGS }).settings.watchFolderPaths).toEqual(["~/Screenshots", "/home/u/Pictures"]));
    fireEvent.click(toggle("Watch folders"));
    expect(screen.queryByTestId("watched-folders")).toBeNull();
    await waitFor(() => expect((bridge.calls("update_settings").at(-1) as { settings: typeof SETTINGS }).settings.watchFolderPaths).toEqual(["~/Screenshots", "/home/u/Pictures"]));
  });

  it.each([
    ["none", "Free"],
    ["", "Free"],
    ["team plus", "Team Plus"],
  ])("tier %j shows %j", async (tier, label) => {
    fakeBackend({ get_settings: SETTINGS });
    view({ tier });
    expect(screen.getByText(label)).toBeTruthy();
  });

  it("needs reconnect shows the box above Disconnect", () => {
    fakeBackend({ get_settings: SETTINGS });
    view({ needsReconnect: true });
    const box = screen.getByText("Session expired — reconnect your account.");
    const disconnect = screen.getByText("Disconnect");
    expect(box.compareDocumentPosition(disconnect) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it("bridge rows: OK, the error, or Not installed", async () => {
    fakeBackend({
      get_settings: SETTINGS,
      get_native_messaging_status: [
        { browser: "Chrome", installed: true },
        { browser: "Brave", installed: false, error: "Manifest not installed" },
        { browser: "Firefox", installed: false },
      ],
    });
    view();
    const rows = await screen.findByTestId("bridge-rows");
    expect([...rows.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["ChromeOK", "BraveManifest not installed", "FirefoxNot installed"]);
  });

  it("a cancelled uninstall confirmation calls nothing", async () => {
    const bridge = fakeBackend({ get_settings: SETTINGS });
    vi.spyOn(window, "confirm").mockReturnValue(false);
    view();
    fireEvent.click(screen.getByText("Clean Up & Prepare for Uninstall"));
    expect(window.confirm).toHaveBeenCalledWith(expect.stringContaining("\n\nContinue?"));
    expect(bridge.calls("prepare_uninstall")).toEqual([]);
  });

  it("has no rows without meaning on this platform", () => {
    fakeBackend({ get_settings: SETTINGS });
    view();
    expect(screen.queryByText("Show in Dock")).toBeNull();
    expect(screen.queryByText("Reset & Re-authorize")).toBeNull();
    expect(screen.getByText("Ctrl+Shift+A")).toBeTruthy();
  });
});
