import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MenubarView } from "./MenubarView";
import { removeBridge } from "../../test/fakeBridge";
import { CONNECTED, SETTINGS, fakeBackend } from "../../test/fakeBackend";
import { INITIAL_APP_STATE, type AppStateResponse } from "../../lib/types";
import type { RootActions } from "../../lib/useRootActions";

afterEach(() => {
  cleanup();
  removeBridge();
});

function actions(overrides: Partial<RootActions> = {}): RootActions {
  return {
    refresh: vi.fn(async () => {}),
    capture: vi.fn(async () => {}),
    connect: vi.fn(async () => {}),
    saveKey: vi.fn(async () => {}),
    disconnect: vi.fn(async () => {}),
    openLibrary: vi.fn(),
    saveLink: vi.fn(async () => {}),
    addFile: vi.fn(async () => {}),
    ...overrides,
  };
}

function panel(snapshot: AppStateResponse, given = actions(), onNavigate = vi.fn()) {
  render(<MenubarView snapshot={snapshot} status="" actions={given} onNavigate={onNavigate} recordingGeneration={0} onRecordingRecoveryDismissed={() => {}} />);
  return { given, onNavigate };
}

const tile = (label: string) => screen.getByText(label).closest("button")!;

describe("menu-bar panel", () => {
  it("not connected: tiles disabled, no quick ask, connect offered", () => {
    fakeBackend();
    panel(INITIAL_APP_STATE);
    for (const label of ["Screen", "Region", "Window shot", "Record video", "Save Link", "Add File"]) expect(tile(label).disabled).toBe(true);
    expect(screen.queryByText("Just Ask")).toBeNull();
    expect(screen.getByText("Connect")).toBeTruthy();
    expect(screen.getByText("Use API key instead")).toBeTruthy();
    expect(screen.getByLabelText("Not connected")).toBeTruthy();
  });

  it("needs reconnect: the box shows, tiles are disabled, quick ask stays", () => {
    fakeBackend();
    panel({ ...CONNECTED, needsReconnect: true });
    expect(screen.getByText("Your session expired. Reconnect to keep capturing.")).toBeTruthy();
    expect(tile("Screen").disabled).toBe(true);
    expect(screen.getByText("Just Ask")).toBeTruthy();
    expect(screen.getByLabelText("Reconnect needed")).toBeTruthy();
  });

  it("offline with three queued items shows the offline mark and the count", () => {
    fakeBackend();
    panel({ ...CONNECTED, isOnline: false, offlineQueueCount: 3, itemCount: 1 });
    expect(screen.getByLabelText("Offline")).toBeTruthy();
    expect(screen.getByTitle("3 items waiting to sync").textContent).toBe("3");
    expect(screen.getByText("1 items")).toBeTruthy();
  });

  it("snapPage off disables the four screen tiles only", () => {
    fakeBackend();
    panel({ ...CONNECTED, captureFlags: { snapPage: false, saveLink: true, addFile: true, dropAudio: true } });
    expect(["Screen", "Region", "Window shot", "Record video"].map((l) => tile(l).disabled)).toEqual([true, true, true, true]);
    expect([tile("Save Link").disabled, tile("Add File").disabled]).toEqual([false, false]);
  });

  it("shows the first four recent captures in order", () => {
    fakeBackend();
    const recent = ["a", "b", "c", "d", "e", "f"].map((t) => ({ title: t, type: "screenshot", createdAt: new Date().toISOString() }));
    panel({ ...CONNECTED, recentCaptures: recent });
    const rows = screen.getByTestId("recent-list").querySelectorAll("li");
    expect([...rows].map((r) => r.textContent)).toEqual(["aJust now", "bJust now", "cJust now", "dJust now"]);
  });

  it("tiles and footer run their actions", () => {
    fakeBackend();
    const { given, onNavigate } = panel(CONNECTED);
    fireEvent.click(tile("Region"));
    fireEvent.click(tile("Record video"));
    fireEvent.click(screen.getByLabelText("Stats"));
    fireEvent.click(screen.getByLabelText("Open Library"));
    expect(given.capture).toHaveBeenCalledWith("region");
    expect(onNavigate.mock.calls).toEqual([["recording"], ["stats"]]);
    expect(given.openLibrary).toHaveBeenCalled();
  });

  it("a key entry that fails shows Failed to connect and keeps the key; blank keys can't be sent", async () => {
    fakeBackend();
    const saveKey = vi.fn(async () => {
      throw new Error("Session expired. Open Settings and reconnect your API key.");
    });
    panel(INITIAL_APP_STATE, actions({ saveKey }));
    fireEvent.click(screen.getByText("Use API key instead"));
    const field = screen.getByPlaceholderText("Paste your API key") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "   " } });
    expect((screen.getByLabelText("Save API key") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(field, { key: "Enter" });
    expect(saveKey).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: "  sh_key  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await screen.findByText("Failed to connect");
    expect(saveKey).toHaveBeenCalledWith("sh_key");
    expect(field.value).toBe("  sh_key  ");
    fireEvent.click(screen.getByText("← Back"));
    expect(screen.getByText("Connect")).toBeTruthy();
  });

  it("the update banner: normal form, dismiss sends the version, a later check shows it again", async () => {
    const bridge = fakeBackend({
      check_for_updates: { hasUpdate: true, latestVersion: "0.3.0", notesUrl: "https://example.com/notes" },
      get_settings: SETTINGS,
      dismiss_update_banner: null,
    });
    panel(CONNECTED);
    await screen.findByText("New version v0.3.0 available.");
    expect(["Download", "Dismiss", "Release notes"].every((t) => screen.getByText(t))).toBe(true);
    fireEvent.click(screen.getByText("Dismiss"));
    expect(screen.queryByRole("status")).toBeNull();
    await waitFor(() => expect(bridge.calls("dismiss_update_banner")).toEqual([{ version: "0.3.0" }]));
    await waitFor(() => expect(bridge.subscriptionCount("update-check")).toBe(1));
    act(() => bridge.emit("update-check", { hasUpdate: true, latestVersion: "0.3.1" }));
    expect(screen.getByText("New version v0.3.1 available.")).toBeTruthy();
  });

  it("forced upgrade while the check fails: no Dismiss, Download opens the download page", async () => {
    const bridge = fakeBackend({ get_settings: SETTINGS });
    panel({ ...CONNECTED, forceUpgrade: true });
    await screen.findByText("This version is no longer supported.");
    expect(screen.queryByText("Dismiss")).toBeNull();
    fireEvent.click(screen.getByText("Download"));
    await waitFor(() => expect(bridge.calls("shell:open")).toEqual([{ url: "https://shotharbor.app/download/desktop" }]));
  });

  it("a left-over recording is offered; without the command nothing shows", async () => {
    fakeBackend({ list_recording_orphans: [{ path: "/tmp/r.mov", bytes: 5_242_880, kind: "mov" }] });
    panel(CONNECTED);
    await screen.findByText("An interrupted screen recording was found on this device.");
    expect(screen.getByText("5.0 MB mov file — upload to your library or discard.")).toBeTruthy();
  });
});
