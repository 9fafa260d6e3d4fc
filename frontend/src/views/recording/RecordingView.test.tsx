import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import RecordingView from "./RecordingView";
import { removeBridge } from "../../test/fakeBridge";
import { fakeBackend } from "../../test/fakeBackend";

afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

const DEVICES = [
  { id: "mic-1", name: "USB Mic" },
  { id: "mic-2", name: "Built-in" },
];

function view(table: Record<string, unknown>, props: { onClose?: () => void; onComplete?: () => void; onBusyChange?: (b: boolean) => void } = {}) {
  const bridge = fakeBackend({ list_audio_devices: DEVICES, check_recording_ready: { blockedReason: null }, ...table });
  render(<RecordingView onClose={props.onClose ?? vi.fn()} onComplete={props.onComplete ?? vi.fn()} onBusyChange={props.onBusyChange} />);
  return bridge;
}

const phase = () => screen.getByTestId("recording-view").dataset.phase;
const pick = (label: string) => fireEvent.click(screen.getByText(label, { selector: "button" }));

describe("recording view", () => {
  it("region turns audio off; turning it on again is blocked with its text", async () => {
    const bridge = view({
      check_recording_ready: (args: Record<string, unknown>) => ({ blockedReason: args.recordingType === "region" && args.includeAudio ? "region_no_audio" : null }),
    });
    await screen.findByLabelText("Microphone");
    pick("Region");
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("false");
    fireEvent.click(screen.getByRole("switch"));
    await screen.findByText(/Window and region recording cannot include microphone audio/);
    expect((screen.getByText("Select Region & Record") as HTMLButtonElement).disabled).toBe(true);
    expect(bridge.calls("check_recording_ready").at(-1)).toEqual({ recordingType: "region", includeAudio: true });
  });

  it("a screen recording counts down 3, 2, 1, 0, then starts with the chosen microphone", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let started: () => void = () => {};
    const bridge = view({ start_recording: () => new Promise<void>((resolve) => (started = resolve)) });
    await screen.findByLabelText("Microphone");
    fireEvent.click(screen.getByText("Start Recording"));
    const seen = [screen.getByTestId("countdown").textContent];
    for (let i = 0; i < 3; i++) {
      act(() => vi.advanceTimersByTime(1000));
      seen.push(screen.getByTestId("countdown").textContent);
    }
    expect(seen).toEqual(["3", "2", "1", "0"]);
    await waitFor(() => expect(bridge.calls("start_recording")).toEqual([{ recordingType: "screen", includeAudio: true, audioInputId: "mic-1" }]));
    act(() => started());
    await waitFor(() => expect(phase()).toBe("recording"));
    act(() => vi.advanceTimersByTime(65_000));
    expect(screen.getByTestId("elapsed").textContent).toBe("01:05");
  });

  it("without audio the microphone id is null; cancelling the countdown starts nothing", async () => {
    const onClose = vi.fn();
    const bridge = view({}, { onClose });
    await screen.findByLabelText("Microphone");
    fireEvent.click(screen.getByRole("switch"));
    fireEvent.click(screen.getByText("Start Recording"));
    fireEvent.click(screen.getByText("Cancel Recording"));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(bridge.calls("cancel_recording")).toEqual([]);
    expect(bridge.calls("start_recording")).toEqual([]);
  });

  async function recordAudio(table: Record<string, unknown>, props = {}) {
    const bridge = view({ start_recording: null, ...table }, props);
    await screen.findByLabelText("Microphone");
    pick("Audio");
    fireEvent.click(screen.getByText("Start Audio Capture"));
    await waitFor(() => expect(phase()).toBe("recording"));
    return bridge;
  }

  it("stop with an item id shows saved; without one completes", async () => {
    await recordAudio({ stop_recording: '{"itemId":"item-9"}' });
    fireEvent.click(screen.getByLabelText("Stop and Save"));
    await screen.findByText("In your library");
    expect(screen.getByText("Your audio was uploaded successfully.")).toBeTruthy();
    cleanup();
    const onComplete = vi.fn();
    await recordAudio({ stop_recording: "done" }, { onComplete });
    fireEvent.click(screen.getByLabelText("Stop and Save"));
    await waitFor(() => expect(onComplete).toHaveBeenCalled());
  });

  it("the pause button is off and says why for the kind of recording running, never 'system screen recording'", async () => {
    await recordAudio({});
    const pause = screen.getByLabelText("Pause") as HTMLButtonElement;
    expect(pause.disabled).toBe(true);
    expect(pause.title).toBe("Pause is not available: ffmpeg records the microphone in one go here — use Stop to end the recording.");
    cleanup();
    vi.useFakeTimers({ shouldAdvanceTime: true });
    view({ start_recording: null });
    await screen.findByLabelText("Microphone");
    fireEvent.click(screen.getByText("Start Recording"));
    act(() => vi.advanceTimersByTime(3000));
    await waitFor(() => expect(phase()).toBe("recording"));
    expect((screen.getByLabelText("Pause") as HTMLButtonElement).title).toBe(
      "Pause is not available: ffmpeg records the screen in one go here — use Stop to end the recording.",
    );
  });

  it("an upload failure offers a retry; a failed retry says so", async () => {
    const bridge = await recordAudio({
      stop_recording: () => {
        throw JSON.stringify({ message: "upload failed", stage: "upload" });
      },
      sync_offline_queue: () => {
        throw "offline";
      },
    });
    fireEvent.click(screen.getByLabelText("Stop and Save"));
    await screen.findByText(/Upload failed — your recording is saved locally/);
    fireEvent.click(screen.getByText("Retry upload now"));
    await screen.findByText("Retry failed. We'll keep trying in the background.");
    expect(bridge.calls("sync_offline_queue")).toHaveLength(1);
  });

  it("a start failure that is not JSON shows its text", async () => {
    view({ start_recording: () => { throw "Recorder is busy"; } });
    await screen.findByLabelText("Microphone");
    pick("Audio");
    fireEvent.click(screen.getByText("Start Audio Capture"));
    expect((await screen.findByTestId("start-error")).textContent).toBe("Recorder is busy");
  });

  it("a missing start command ends back in idle with its text, no crash", async () => {
    fakeBackend();
    render(<RecordingView onClose={vi.fn()} onComplete={vi.fn()} />);
    pick("Audio");
    fireEvent.click(screen.getByText("Start Audio Capture"));
    expect((await screen.findByTestId("start-error")).textContent).toBe("Unknown command 'start_recording'");
    expect(phase()).toBe("idle");
  });

  it("reports busy while recording; a stopped event moves only a recording view to processing", async () => {
    const busy: boolean[] = [];
    const bridge = await recordAudio({ stop_recording: () => new Promise(() => {}) }, { onBusyChange: (b: boolean) => busy.push(b) });
    expect(busy.at(-1)).toBe(true);
    await waitFor(() => expect(bridge.subscriptionCount("recording-state")).toBe(1));
    act(() => bridge.emit("recording-state", { state: "stopped" }));
    expect(phase()).toBe("processing");
  });

  it("a recorder that ended by itself leaves recording with the reason", async () => {
    const bridge = await recordAudio({});
    await waitFor(() => expect(bridge.subscriptionCount("recording-state")).toBe(1));
    const message = "The disk is full: the recording stopped at 00:25 and was kept";
    act(() => bridge.emit("recording-state", { state: "ended", message }));
    expect(phase()).toBe("idle");
    expect(screen.getByTestId("stop-error").textContent).toBe(message);
    expect(bridge.calls("stop_recording")).toEqual([]);
  });

  it("a late stopped event leaves an idle view alone", async () => {
    const bridge = view({});
    await waitFor(() => expect(bridge.subscriptionCount("recording-state")).toBe(1));
    act(() => bridge.emit("recording-state", { state: "stopped" }));
    expect(phase()).toBe("idle");
  });
});
