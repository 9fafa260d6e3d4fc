import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import App, { loadOnboardingWizard } from "./App";
import { askSettingsEarly } from "./lib/startSettings";
import { removeBridge } from "./test/fakeBridge";
import { CONNECTED, SETTINGS, fakeBackend } from "./test/fakeBackend";

afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

const sizes = (bridge: ReturnType<typeof fakeBackend>) => bridge.calls("window:set_size").map((a) => `${(a as { width: number }).width}x${(a as { height: number }).height}`);

describe("root", () => {
  it("sizes the window for each view and restores a maximised window first", async () => {
    let maximised = false;
    const bridge = fakeBackend({ get_app_state: CONNECTED, get_settings: SETTINGS, "window:is_maximized": () => maximised });
    render(<App />);
    await screen.findByTestId("menubar-view");
    await waitFor(() => expect(sizes(bridge)).toEqual(["320x500"]));

    fireEvent.click(screen.getByLabelText("Recent captures"));
    await screen.findByTestId("history-view");
    await waitFor(() => expect(sizes(bridge).at(-1)).toBe("380x540"));

    maximised = true;
    fireEvent.click(screen.getByLabelText("Back"));
    await screen.findByTestId("menubar-view");
    await waitFor(() => expect(sizes(bridge).at(-1)).toBe("320x500"));
    const order = bridge.invoke.mock.calls.map(([name]) => name);
    expect(order.lastIndexOf("window:unmaximize")).toBeLessThan(order.lastIndexOf("window:set_size"));
  });

  it("asks for a view's size as the switch begins, before the view renders, and only once", async () => {
    const shownAtRequest: boolean[] = [];
    const bridge = fakeBackend({
      get_app_state: CONNECTED,
      get_settings: SETTINGS,
      get_recent_items: [],
      "window:set_size": () => void shownAtRequest.push(screen.queryByTestId("history-view") !== null),
    });
    render(<App />);
    await screen.findByTestId("menubar-view");
    await waitFor(() => expect(sizes(bridge)).toEqual(["320x500"]));
    // Twice: the first visit also waits for the view's script.
    for (let visit = 0; visit < 2; visit++) {
      fireEvent.click(screen.getByLabelText("Recent captures"));
      await screen.findByTestId("history-view");
      fireEvent.click(screen.getByLabelText("Back"));
      await screen.findByTestId("menubar-view");
    }
    await waitFor(() => expect(sizes(bridge)).toEqual(["320x500", "380x540", "320x500", "380x540", "320x500"]));
    expect(shownAtRequest).toEqual([false, false, true, false, true]);
  });

  it("the history's read leaves before the resize is asked for, and the view shows its answer without reading again", async () => {
    const bridge = fakeBackend({ get_app_state: CONNECTED, get_settings: SETTINGS, get_recent_items: [{ id: "1", title: "Design review", type: "link", capturedAt: "", previewText: null }] });
    render(<App />);
    await screen.findByTestId("menubar-view");
    await waitFor(() => expect(sizes(bridge)).toEqual(["320x500"]));
    for (let visit = 1; visit <= 2; visit++) {
      fireEvent.click(screen.getByLabelText("Recent captures"));
      await screen.findByText("Design review");
      const order = bridge.invoke.mock.calls.map(([name]) => name);
      expect(order.lastIndexOf("get_recent_items")).toBeLessThan(order.lastIndexOf("window:set_size"));
      expect(bridge.calls("get_recent_items")).toHaveLength(visit);
      fireEvent.click(screen.getByLabelText("Back"));
      await screen.findByTestId("menubar-view");
    }
  });

  // A tooltip stayed on screen over the next view until the pointer moved.
  it("after each view change, once the new view is drawn, has the shell look again under the pointer", async () => {
    const seenAtRecheck: string[] = [];
    fakeBackend({
      get_app_state: CONNECTED,
      get_settings: SETTINGS,
      get_recent_items: [],
      "window:recheck_pointer": () => void seenAtRecheck.push(document.querySelector("[data-testid$='-view']")?.getAttribute("data-testid") ?? "none"),
    });
    render(<App />);
    await screen.findByTestId("menubar-view");
    fireEvent.click(screen.getByLabelText("Recent captures"));
    await screen.findByTestId("history-view");
    fireEvent.click(screen.getByLabelText("Back"));
    await screen.findByTestId("menubar-view");
    await waitFor(() => expect(seenAtRecheck.slice(-2)).toEqual(["history-view", "menubar-view"]));
  });

  it("switches views on the backend's events", async () => {
    const bridge = fakeBackend({ get_app_state: CONNECTED, get_settings: SETTINGS });
    render(<App />);
    await screen.findByTestId("menubar-view");
    await waitFor(() => expect(bridge.subscriptionCount("open-settings")).toBe(1));
    act(() => bridge.emit("open-settings"));
    await screen.findByTestId("settings-view");
    act(() => bridge.emit("show-quick-ask"));
    await screen.findByTestId("quick-ask-view");
    await waitFor(() => expect(sizes(bridge).at(-1)).toBe("560x480"));
  });

  it("opens the guide when onboarding is not complete, presenting the window at 420×620 and not on top", async () => {
    const bridge = fakeBackend({ get_app_state: CONNECTED, get_settings: { ...SETTINGS, onboardingComplete: false }, present_onboarding_window: null });
    render(<App />);
    await waitFor(() => expect(bridge.calls("window:set_always_on_top")).toEqual([{ alwaysOnTop: false }]));
    const order = bridge.invoke.mock.calls.map(([name]) => name);
    expect(order.indexOf("present_onboarding_window")).toBeLessThan(order.lastIndexOf("window:set_size"));
    expect(bridge.calls("window:set_size")).toContainEqual({ width: 420, height: 620, keepCentered: true });
    expect(screen.queryByTestId("menubar-view")).toBeNull();
  });

  // Its first render had drawn a placeholder, then the guide a few tasks later.
  it("with the settings and the guide's script in before it mounts, shows the guide in its first render", async () => {
    const bridge = fakeBackend({ get_app_state: CONNECTED, get_settings: { ...SETTINGS, onboardingComplete: false }, present_onboarding_window: null });
    await askSettingsEarly(loadOnboardingWizard);
    render(<App />);
    expect(screen.getByTestId("onboarding")).toBeTruthy();
    await waitFor(() => expect(bridge.calls("window:set_always_on_top")).toEqual([{ alwaysOnTop: false }]));
    expect(bridge.calls("window:set_size")).toContainEqual({ width: 420, height: 620, keepCentered: true });
  });

  it("keeps the guide at its size through view-switching events; finishing it shows the panel at the panel's size", async () => {
    const bridge = fakeBackend({
      get_app_state: CONNECTED,
      get_settings: { ...SETTINGS, onboardingComplete: false },
      present_onboarding_window: null,
      complete_onboarding: null,
    });
    render(<App />);
    await waitFor(() => expect(bridge.calls("window:set_always_on_top")).toEqual([{ alwaysOnTop: false }]));
    await waitFor(() => expect(bridge.subscriptionCount("show-quick-ask")).toBe(1));
    const before = sizes(bridge);
    act(() => {
      bridge.emit("show-quick-ask");
      bridge.emit("open-settings");
      bridge.emit("show-recording");
    });
    await screen.findByTestId("onboarding");
    await act(() => new Promise((done) => setTimeout(done, 50)));
    expect(sizes(bridge)).toEqual(before);
    fireEvent.click(screen.getByText("Skip"));
    await screen.findByTestId("menubar-view");
    // The panel takes its own size, about the centre where the guide stood.
    await waitFor(() => expect(sizes(bridge)).toEqual([...before, "320x500"]));
    expect(bridge.calls("window:set_size").at(-1)).toEqual({ width: 320, height: 500, keepCentered: true });
  });

  it("skips the guide when the settings can't be read", async () => {
    fakeBackend({ get_app_state: CONNECTED });
    render(<App />);
    await screen.findByTestId("menubar-view");
  });

  it("shows capture-status for 3 s, each message's timer clearing whatever shows", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const bridge = fakeBackend({ get_app_state: { ...CONNECTED, connected: false }, get_settings: SETTINGS });
    render(<App />);
    await screen.findByTestId("menubar-view");
    await waitFor(() => expect(bridge.subscriptionCount("capture-status")).toBe(1));
    act(() => bridge.emit("capture-status", { message: "Uploading shot.png..." }));
    expect(screen.getByTestId("status-band").textContent).toBe("Uploading shot.png...");
    act(() => vi.advanceTimersByTime(2000));
    act(() => bridge.emit("capture-status", { message: "Saved!" }));
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.queryByTestId("status-band")).toBeNull();
  });

  it("uploads dropped files whatever shows, with the count in the status", async () => {
    const bridge = fakeBackend({ get_app_state: { ...CONNECTED, connected: false }, get_settings: SETTINGS, handle_dropped_files: () => new Promise(() => {}) });
    render(<App />);
    await screen.findByTestId("menubar-view");
    await waitFor(() => expect(bridge.subscriptionCount("webview:drag-drop")).toBe(1));
    act(() => bridge.emit("webview:drag-enter", { paths: ["/a"], position: { x: 1, y: 1 } }));
    expect(screen.getByText("Drop files here")).toBeTruthy();
    act(() => bridge.emit("webview:drag-drop", { paths: ["/a", "/b", "/c"], position: { x: 1, y: 1 } }));
    expect(screen.getByTestId("status-band").textContent).toBe("Uploading 3 files...");
    expect(screen.getByText("Uploading...")).toBeTruthy();
    await waitFor(() => expect(bridge.calls("handle_dropped_files")).toEqual([{ paths: ["/a", "/b", "/c"] }]));
  });

  it("a failed drop shows the window-drop text", async () => {
    const bridge = fakeBackend({ get_app_state: { ...CONNECTED, connected: false }, get_settings: SETTINGS, handle_dropped_files: () => { throw "Not connected to ShotHarbor"; } });
    render(<App />);
    await screen.findByTestId("menubar-view");
    await waitFor(() => expect(bridge.subscriptionCount("webview:drag-drop")).toBe(1));
    act(() => bridge.emit("webview:drag-drop", { paths: ["/a"], position: { x: 1, y: 1 } }));
    await waitFor(() =>
      expect(screen.getByTestId("status-band").textContent).toBe("Could not upload dropped files. Connect your account in Settings and try again."),
    );
  });

  it("an annotation waits through other views; cancel drops it and returns to the panel", async () => {
    const bridge = fakeBackend({ get_app_state: CONNECTED, get_settings: SETTINGS });
    render(<App />);
    await screen.findByTestId("menubar-view");
    await waitFor(() => expect(bridge.subscriptionCount("show-annotation")).toBe(1));
    act(() => bridge.emit("open-settings"));
    await screen.findByTestId("settings-view");
    act(() => bridge.emit("show-annotation", { imageData: "iVBORw0KGgo=" }));
    await screen.findByTestId("annotation-view");
    await waitFor(() => expect(sizes(bridge).at(-1)).toBe("640x520"));
    act(() => bridge.emit("open-settings"));
    await screen.findByTestId("settings-view");
    fireEvent.click(screen.getByLabelText("Back"));
    await screen.findByTestId("annotation-view");
    fireEvent.click(screen.getByText("Cancel"));
    await screen.findByTestId("menubar-view");
  });

  it("a view switch during a recording waits until the recording ends", async () => {
    let stop: (value: string) => void = () => {};
    const bridge = fakeBackend({
      get_app_state: CONNECTED,
      get_settings: SETTINGS,
      list_audio_devices: [],
      check_recording_ready: {},
      start_recording: null,
      stop_recording: () => new Promise((resolve) => (stop = resolve)),
    });
    render(<App />);
    await screen.findByTestId("menubar-view");
    await waitFor(() => expect(bridge.subscriptionCount("show-recording")).toBe(1));
    act(() => bridge.emit("show-recording"));
    await screen.findByTestId("recording-view");
    fireEvent.click(screen.getByText("Audio", { selector: "button" }));
    fireEvent.click(screen.getByText("Start Audio Capture"));
    await screen.findByLabelText("Stop and Save");
    act(() => bridge.emit("show-quick-ask"));
    expect(screen.getByTestId("recording-view")).toBeTruthy();
    fireEvent.click(screen.getByLabelText("Stop and Save"));
    await waitFor(() => expect(bridge.calls("stop_recording")).toHaveLength(1));
    expect(screen.getByTestId("recording-view")).toBeTruthy();
    act(() => stop('{"itemId":"i1"}'));
    await screen.findByTestId("quick-ask-view");
  });

  // The backend's answers held until the test releases them.
  function held() {
    let release: (value: unknown) => void = () => {};
    const answer = () => new Promise((resolve) => (release = resolve));
    return { answer, release: (value: unknown) => release(value) };
  }

  async function openRecording(table: Record<string, unknown>) {
    const bridge = fakeBackend({ get_app_state: CONNECTED, get_settings: SETTINGS, list_audio_devices: [], check_recording_ready: {}, ...table });
    render(<App />);
    await screen.findByTestId("menubar-view");
    await waitFor(() => expect(bridge.subscriptionCount("show-recording")).toBe(1));
    act(() => bridge.emit("show-recording"));
    await screen.findByTestId("recording-view");
    return bridge;
  }
  const phase = () => screen.queryByTestId("recording-view")?.dataset.phase;

  it.each([
    ["selecting", "Region", "Select Region & Record"],
    ["recording", "Audio", "Start Audio Capture"],
  ])("Cancel Recording while %s cancels and shows the panel at its size", async (expected, mode, start) => {
    const selection = held();
    const bridge = await openRecording({ start_recording: mode === "Region" ? selection.answer : null, cancel_recording: null });
    fireEvent.click(screen.getByText(mode, { selector: "button" }));
    fireEvent.click(screen.getByText(start));
    await waitFor(() => expect(phase()).toBe(expected));
    fireEvent.click(screen.getByText("Cancel Recording"));
    await screen.findByTestId("menubar-view");
    expect(bridge.calls("cancel_recording")).toHaveLength(1);
    await waitFor(() => expect(sizes(bridge).at(-1)).toBe("320x500"));
    // The region selection's answer after the cancel changes nothing.
    act(() => selection.release(null));
    await act(() => new Promise((done) => setTimeout(done, 20)));
    expect(screen.getByTestId("menubar-view")).toBeTruthy();
  });

  it("a stop that answers no item shows the panel and refreshes; the tray's switches apply again", async () => {
    const stop = held();
    const bridge = await openRecording({ start_recording: null, stop_recording: stop.answer });
    fireEvent.click(screen.getByText("Audio", { selector: "button" }));
    fireEvent.click(screen.getByText("Start Audio Capture"));
    fireEvent.click(await screen.findByLabelText("Stop and Save"));
    await waitFor(() => expect(phase()).toBe("processing"));
    const refreshes = bridge.calls("get_app_state").length;
    act(() => stop.release("queued"));
    await screen.findByTestId("menubar-view");
    await waitFor(() => expect(bridge.calls("get_app_state").length).toBe(refreshes + 1));
    act(() => bridge.emit("open-settings"));
    await screen.findByTestId("settings-view");
  });
});
