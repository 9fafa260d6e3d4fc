import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The warm-up opens an audio context for a recorder of a moment; whatever
// becomes of that recorder, the context is closed.
describe("the microphone warm-up", () => {
  const close = vi.fn(() => Promise.resolve());
  beforeEach(() => {
    vi.useFakeTimers();
    vi.resetModules();
    close.mockClear();
    vi.stubGlobal("navigator", { mediaDevices: { enumerateDevices: () => Promise.resolve([]) } });
    vi.stubGlobal(
      "AudioContext",
      class {
        close = close;
        createMediaStreamDestination() {
          return { stream: {} };
        }
      },
    );
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  const recorderThat = (fate: "starts" | "can't be made" | "can't start") =>
    class extends EventTarget {
      constructor() {
        super();
        if (fate === "can't be made") throw new DOMException("No encoder", "NotSupportedError");
      }
      start() {
        if (fate === "can't start") throw new DOMException("No encoder", "NotSupportedError");
      }
      stop() {
        this.dispatchEvent(new Event("stop"));
      }
    };

  it.each(["starts", "can't be made", "can't start"] as const)("a recorder that %s leaves no audio context open", async (fate) => {
    vi.stubGlobal("MediaRecorder", recorderThat(fate));
    const { prepareMicrophone } = await import("./microphone");
    prepareMicrophone();
    await vi.advanceTimersByTimeAsync(500);
    expect(close).toHaveBeenCalledTimes(1);
  });
});
