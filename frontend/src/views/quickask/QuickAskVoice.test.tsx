import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { removeBridge } from "../../test/fakeBridge";
import { fakeBackend } from "../../test/fakeBackend";
import type { RecorderStopResult } from "../../voice/recorder";

// The recorder, the service calls and finalisation have their own tests; here
// they are stand-ins, so the view's press, release and close rules show.
const voice = vi.hoisted(() => ({
  instances: [] as Array<{ start: ReturnType<typeof vi.fn>; stop: ReturnType<typeof vi.fn>; stopAndKeep: ReturnType<typeof vi.fn>; abort: ReturnType<typeof vi.fn>; options: any }>,
  result: null as unknown,
  finalize: vi.fn(),
  createItem: vi.fn(),
  deleteItem: vi.fn(async (_id: string) => {}),
  microphoneRefused: false,
  stored: [] as Blob[],
}));

vi.mock("../../voice/recorder", () => ({
  SegmentedVoiceRecorder: class {
    start = vi.fn(async (item: Promise<string>) => {
      await item;
      if (voice.microphoneRefused) throw new DOMException("Could not open", "NotReadableError");
    });
    stop = vi.fn(async () => voice.result);
    stopAndKeep = vi.fn(async () => "session-1");
    abort = vi.fn();
    constructor(public options: unknown) {
      voice.instances.push(this as never);
    }
  },
}));
vi.mock("../../voice/api", () => ({
  createVoiceItem: voice.createItem,
  deleteVoiceItem: voice.deleteItem,
  uploadVoiceSegment: vi.fn(async (_item: string, index: number) => ({ index, path: `p${index}`, bytes: 3 })),
  uploadableBase64: async (blob: Blob) => ({ base64: btoa(await blob.text()), size: blob.size }),
}));
vi.mock("../../voice/db", () => ({ getFinalizedSegmentsForSession: async () => voice.stored.map((blob) => ({ blob })) }));
vi.mock("../../voice/finalize", () => ({ finalizeRecorderResult: voice.finalize, NO_AUDIO_TEXT: "No audio captured.", UPLOAD_PAUSED_TEXT: "Upload paused — your audio is safe on this device. Tap Retry." }));

import QuickAskView from "./QuickAskView";

const single = (text: string, sessionId?: string): RecorderStopResult => ({ mode: "single", blob: new Blob([text], { type: "audio/mp4" }), mimeType: "audio/mp4", itemId: "item-1", sessionId });

beforeEach(() => {
  voice.instances.length = 0;
  voice.createItem.mockReset();
  voice.finalize.mockReset();
  voice.stored = [];
  voice.deleteItem.mockClear();
  voice.microphoneRefused = false;
  voice.createItem.mockImplementation(async () => "item-1");
  voice.finalize.mockImplementation(async () => ({ ok: true }));
  vi.stubGlobal("MediaRecorder", class {});
  Object.defineProperty(navigator, "mediaDevices", { value: { getUserMedia: vi.fn() }, configurable: true });
});
afterEach(() => {
  cleanup();
  removeBridge();
  vi.unstubAllGlobals();
});

function view(table: Record<string, unknown> = {}, onVoicePending = vi.fn()) {
  const bridge = fakeBackend({
    transcribe_audio: (args: Record<string, unknown>) => ` ${atob(String(args.audioBase64))} `,
    ask_library: (args: Record<string, unknown>) => ({ answer: `answer to ${args.question}`, sources: [] }),
    ...table,
  });
  const rendered = render(<QuickAskView onClose={() => {}} onCaptureThenAsk={() => {}} onVoicePending={onVoicePending} />);
  return { bridge, onVoicePending, rendered, mic: screen.getByTitle("Hold to speak") };
}

describe("quick ask: hold to speak", () => {
  // The search for capture devices made the first press of each start open
  // the microphone half a second late.
  it("when first shown, lists the capture devices once, without opening the microphone", async () => {
    const devices = { getUserMedia: vi.fn(), enumerateDevices: vi.fn(async () => []) };
    Object.defineProperty(navigator, "mediaDevices", { value: devices, configurable: true });
    view().rendered.unmount();
    view();
    expect(devices.enumerateDevices).toHaveBeenCalledTimes(1);
    expect(devices.getUserMedia).not.toHaveBeenCalled();
  });

  it("records while held, then finalises, transcribes the stored segments in order and asks", async () => {
    const { bridge, mic } = view();
    fireEvent.mouseDown(mic);
    await screen.findByText("Recording…");
    expect(voice.createItem).toHaveBeenCalledWith("Quick Ask voice note");
    expect(await voice.instances[0]!.start.mock.calls[0]![0]).toBe("item-1");
    voice.stored = [new Blob(["first part"], { type: "audio/mp4" }), new Blob(["second part"], { type: "" })];
    voice.result = { mode: "multi", segmentCount: 2, totalBytes: 21, mimeType: "audio/mp4", itemId: "item-1", sessionId: "session-1", pendingUploadCount: 0 } satisfies RecorderStopResult;
    fireEvent.mouseUp(mic);
    expect((await screen.findByTestId("answer")).textContent).toBe("answer to first part second part");
    expect(bridge.calls("transcribe_audio").map((a) => (a as { mimeType: string }).mimeType)).toEqual(["audio/mp4", "audio/mp4"]);
    expect(voice.finalize).toHaveBeenCalledWith(voice.result, [], expect.any(Number));
    expect(screen.getByTestId("voice-status").textContent).toBe("Voice note saved to library.");
  });

  it("a pending finalisation is shown and reported; the question is still asked", async () => {
    voice.finalize.mockImplementation(async () => ({ error: "Upload paused — your audio is safe on this device. Tap Retry.", pending: true }));
    const { mic, onVoicePending } = view();
    fireEvent.mouseDown(mic);
    await screen.findByText("Recording…");
    voice.result = single("spoken");
    fireEvent.mouseLeave(mic);
    expect((await screen.findByTestId("answer")).textContent).toBe("answer to spoken");
    expect(screen.getByText("Upload paused — your audio is safe on this device. Tap Retry.")).toBeTruthy();
    expect(onVoicePending).toHaveBeenCalledTimes(1);
  });

  it("a release during start-up stops the recording once it has begun; presses meanwhile are ignored", async () => {
    let itemCreated!: (id: string) => void;
    voice.createItem.mockImplementation(() => new Promise((resolve) => (itemCreated = resolve)));
    const { mic } = view();
    fireEvent.mouseDown(mic);
    fireEvent.mouseUp(mic);
    fireEvent.mouseDown(mic);
    voice.result = single("");
    voice.result = { ...(voice.result as object), blob: new Blob([]) };
    voice.finalize.mockImplementation(async () => ({ error: "No audio captured.", pending: false }));
    await act(async () => itemCreated("item-1"));
    await screen.findByText("No audio captured.");
    expect(voice.instances.length).toBe(1);
    expect(voice.instances[0]!.stop).toHaveBeenCalledTimes(1);
    expect(voice.createItem).toHaveBeenCalledTimes(1);
  });

  it("closing while recording keeps the audio as an unfinished note", async () => {
    const { mic, rendered, onVoicePending } = view();
    fireEvent.mouseDown(mic);
    await screen.findByText("Recording…");
    rendered.unmount();
    await waitFor(() => expect(onVoicePending).toHaveBeenCalledTimes(1));
    expect(voice.instances[0]!.stopAndKeep).toHaveBeenCalledTimes(1);
    expect(voice.instances[0]!.abort).not.toHaveBeenCalled();
  });

  // The program used to end at once: a question being spoken was lost.
  it("a quit while recording stores what was said before the program ends", async () => {
    const { mic, onVoicePending } = view();
    await act(async () => void (await window.__SHOTHARBOR_BEFORE_QUIT__?.()));
    fireEvent.mouseDown(mic);
    await screen.findByText("Recording…");
    await act(async () => void (await window.__SHOTHARBOR_BEFORE_QUIT__!()));
    expect(voice.instances.map((recorder) => recorder.stopAndKeep.mock.calls.length)).toEqual([1]);
    expect(onVoicePending).toHaveBeenCalledTimes(1);
  });

  it("a failed start shows the fixed text and aborts; the recorder's handlers set the status", async () => {
    voice.createItem.mockImplementationOnce(async () => {
      throw new Error("Create item failed (503)");
    });
    const { mic } = view();
    fireEvent.mouseDown(mic);
    await screen.findByText("Failed to access microphone");
    fireEvent.mouseDown(mic);
    await screen.findByText("Recording…");
    expect(voice.instances[0]!.abort).toHaveBeenCalled();
    const { handlers } = voice.instances.at(-1)!.options;
    act(() => handlers.onSegmentUploaded({ segmentIndex: 0, segmentsCompleted: 1 }));
    expect(screen.getByTestId("voice-status").textContent).toBe("Recording… 1 segment(s) saved to library.");
    act(() => handlers.onConnectionDegraded());
    expect(screen.getByTestId("voice-status").textContent).toBe("Recording — saved on this device; will sync when you're back online");
    expect(screen.getByTestId("voice-status").className).toContain("amber");
  });

  // With no sound server or no input device, every press left an empty
  // "Quick Ask voice note" in the library.
  for (const { failing, deleted } of [
    { failing: "the microphone", deleted: ["item-1"] },
    { failing: "the item's creation", deleted: [] },
  ]) {
    it(`a press that can't record because ${failing} fails leaves no item behind`, async () => {
      if (failing === "the microphone") voice.microphoneRefused = true;
      else voice.createItem.mockImplementationOnce(async () => Promise.reject(new Error("Create item failed (503)")));
      const { mic } = view();
      fireEvent.mouseDown(mic);
      await screen.findByText("Failed to access microphone");
      await waitFor(() => expect(voice.deleteItem.mock.calls.map(([id]) => id)).toEqual(deleted));
    });
  }

  it("with no input device listed, the button says why and a press records nothing; a device plugged in enables it", async () => {
    const devices = Object.assign(new EventTarget(), { getUserMedia: vi.fn(), enumerateDevices: vi.fn(async () => [] as MediaDeviceInfo[]) });
    Object.defineProperty(navigator, "mediaDevices", { value: devices, configurable: true });
    view();
    const noMicrophone = "No microphone found — connect one to ask by voice.";
    const mic = await screen.findByTitle(noMicrophone);
    expect(screen.getByTestId("mic-hint").textContent).toBe(noMicrophone);
    fireEvent.mouseDown(mic);
    fireEvent.mouseUp(mic);
    expect(voice.createItem).not.toHaveBeenCalled();
    devices.enumerateDevices.mockImplementation(async () => [{ kind: "audioinput", deviceId: "", label: "", groupId: "" } as MediaDeviceInfo]);
    act(() => void devices.dispatchEvent(new Event("devicechange")));
    fireEvent.mouseDown(await screen.findByTitle("Hold to speak"));
    await screen.findByText("Recording…");
  });

  it("a transcription failure shows the fixed text", async () => {
    const { mic } = view({ transcribe_audio: () => { throw "Transcription failed (500)"; } });
    fireEvent.mouseDown(mic);
    await screen.findByText("Recording…");
    voice.result = single("words");
    fireEvent.mouseUp(mic);
    await screen.findByText("Failed to process voice");
  });

  it("the microphone starts at the press, while the item is being created", async () => {
    let itemCreated!: (id: string) => void;
    voice.createItem.mockImplementation(() => new Promise((resolve) => (itemCreated = resolve)));
    const { mic } = view();
    fireEvent.mouseDown(mic);
    await waitFor(() => expect(voice.instances[0]?.start).toHaveBeenCalledTimes(1));
    expect(screen.queryByText("Recording…")).toBeNull();
    await act(async () => itemCreated("item-1"));
    await screen.findByText("Recording…");
  });

  // A press while the last question is still being finalised: the first
  // one's end must not touch the new recording's status or uploads.
  it("each question keeps its own state when a new press overlaps the last one's end", async () => {
    let firstFinalized!: (answer: unknown) => void;
    voice.finalize.mockImplementationOnce(() => new Promise((resolve) => (firstFinalized = resolve)));
    const { mic } = view();
    fireEvent.mouseDown(mic);
    await screen.findByText("Recording…");
    voice.result = single("first");
    fireEvent.mouseUp(mic);
    await waitFor(() => expect(voice.finalize).toHaveBeenCalledTimes(1));
    fireEvent.mouseDown(mic);
    await screen.findByText("Recording…");
    const second = voice.instances[1]!;
    await act(async () => second.options.uploadSegment(0, new Blob(["abc"], { type: "audio/mp4" })));
    await act(async () => firstFinalized({ ok: true }));
    await screen.findByText("answer to first");
    expect(screen.getByTestId("voice-status").textContent).toBe("Recording…");
    voice.result = single("second");
    fireEvent.mouseUp(mic);
    await screen.findByText("answer to second");
    expect(voice.finalize.mock.calls.map((call) => call[1])).toEqual([[], [{ index: 0, path: "p0", bytes: 3 }]]);
    expect(screen.getByTestId("voice-status").textContent).toBe("Voice note saved to library.");
  });
});
