import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

const recovery = vi.hoisted(() => ({ notes: [] as Array<{ id: string; itemId: string }>, retry: vi.fn(), discard: vi.fn() }));
vi.mock("./finalize", () => ({
  UPLOAD_PAUSED_TEXT: "Upload paused — your audio is safe on this device. Tap Retry.",
  listRecoverableVoiceNotes: async () => [...recovery.notes],
  retryVoiceNoteUpload: recovery.retry,
  discardVoiceNote: recovery.discard,
}));

import VoiceRecoveryBanner from "./VoiceRecoveryBanner";

afterEach(cleanup);
const note = (id: string) => ({ id, itemId: `item-${id}`, segmentCount: 1, totalBytes: 10 });

describe("voice-recovery banner", () => {
  it("acts on the newest of several notes; a failed retry shows the call's text", async () => {
    recovery.notes = [note("c"), note("b"), note("a")];
    recovery.retry.mockResolvedValueOnce({ error: "Segment upload failed (502)" });
    render(<VoiceRecoveryBanner onDismiss={() => {}} />);
    await screen.findByText("You have 3 unfinished voice notes saved on this device.");
    fireEvent.click(screen.getByText("Retry upload"));
    await screen.findByText("Segment upload failed (502)");
    expect(recovery.retry).toHaveBeenCalledWith("c");
    vi.spyOn(window, "confirm").mockReturnValue(true);
    recovery.discard.mockImplementationOnce(async () => {
      recovery.notes.shift();
    });
    fireEvent.click(screen.getByText("Discard"));
    await screen.findByText("You have 2 unfinished voice notes saved on this device.");
    expect(recovery.discard).toHaveBeenCalledWith("c", "item-c");
  });

  it("after the last note is uploaded its message stays until dismissed; with nothing to list it shows nothing", async () => {
    recovery.notes = [note("a")];
    recovery.retry.mockImplementationOnce(async () => {
      recovery.notes = [];
      return { ok: true };
    });
    const onDismiss = vi.fn();
    render(<VoiceRecoveryBanner onDismiss={onDismiss} />);
    await screen.findByText("You have an unfinished voice note saved on this device.");
    fireEvent.click(screen.getByText("Retry upload"));
    await screen.findByText("Voice note uploaded to your library.");
    expect(screen.queryByText("Retry upload")).toBeNull();
    expect(onDismiss).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTitle("Dismiss"));
    expect(onDismiss).toHaveBeenCalledTimes(1);
    cleanup();
    const again = render(<VoiceRecoveryBanner onDismiss={onDismiss} />);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(again.container.textContent).toBe("");
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });
});
