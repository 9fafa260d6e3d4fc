import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { RecordingRecoveryBanner } from "./RecordingRecoveryBanner";
import { MESSAGE_HOLD_MS } from "../../components/useRecovery";
import { removeBridge, settle } from "../../test/fakeBridge";
import { fakeBackend } from "../../test/fakeBackend";

afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

const VIDEO = { path: "/tmp/shotharbor-recording-1.mp4", bytes: 10, kind: "video" };
const AUDIO = { path: "/tmp/shotharbor-audio-2.m4a", bytes: 5, kind: "audio" };
const KEPT =
  "Upload failed: API error: down. The disk is full, so the recording could not be queued for a retry: it was kept as a left-over to recover";

type Listed = { path: string; bytes: number; kind: string };

// The backend's left-overs, and what its recovery of the first one does to them.
function backend(initial: Listed[], recover: (listed: Listed[]) => { answer?: unknown; fails?: string; left: Listed[] }) {
  let listed = initial;
  return fakeBackend({
    list_recording_orphans: () => listed,
    recover_recording_orphan: () => {
      const outcome = recover(listed);
      listed = outcome.left;
      if (outcome.fails !== undefined) throw outcome.fails;
      return outcome.answer;
    },
    open_item: null,
  });
}

describe("recording recovery banner", () => {
  it.each([
    ["a screen recording", VIDEO, "An interrupted screen recording was found on this device."],
    ["an audio recording", AUDIO, "An interrupted audio recording was found on this device."],
  ])("the title names the kind: %s", async (_name, orphan, title) => {
    fakeBackend({ list_recording_orphans: [orphan] });
    render(<RecordingRecoveryBanner onDismiss={() => {}} />);
    expect(await screen.findByText(title)).toBeTruthy();
  });

  it.each([
    ["uploaded with its id: opened", { answer: { status: "uploaded", itemId: "item-7" } }, "Recording uploaded to your library.", ["item-7"], "audio"],
    ["stored, its id lost on the way: nothing opened", { answer: { status: "uploaded", itemId: "" } }, "Recording uploaded to your library.", [], "audio"],
    ["queued: the only case anything retries", { answer: { status: "queued", error: "API error: down" } }, "Upload failed — we'll keep trying.", [], "audio"],
    ["not connected: kept, and what to do", { fails: "Not connected to ShotHarbor" }, "Upload failed — you're not connected to ShotHarbor. Connect in Settings, then upload it again.", [], "video"],
    ["damaged: kept, nothing will retry it", { fails: "Recording file is incomplete or damaged" }, "This recording is damaged and can't be played, so it wasn't uploaded. Discard it, or keep the file to save what you can.", [], "video"],
    // Its playable copy made before the upload is what stays: a new name, still the same recording.
    ["neither uploaded nor queued, kept under its copy's name", { fails: KEPT, renamed: true }, KEPT, [], "video"],
  ])("an upload says what happened — %s", async (_name, outcome, text, opened, nextKind) => {
    const bridge = backend([VIDEO, AUDIO], (listed) => {
      const [first, ...rest] = listed as [Listed, ...Listed[]];
      const kept = "fails" in outcome;
      const left = !kept ? rest : "renamed" in outcome ? [{ ...first, path: "/tmp/shotharbor-recording-1-web.mp4" }, ...rest] : listed;
      return { ...outcome, left };
    });
    render(<RecordingRecoveryBanner onDismiss={() => {}} />);
    fireEvent.click(await screen.findByText("Upload to library"));
    expect(await screen.findByText(text)).toBeTruthy();
    await waitFor(() => expect(screen.getByText(/file — upload to your library or discard/).textContent).toBe(`0 KB ${nextKind} file — upload to your library or discard.`));
    if (text !== "Upload failed — we'll keep trying.") expect(screen.queryByText(/keep trying/)).toBeNull();
    expect(bridge.calls("open_item")).toEqual(opened.map((itemId) => ({ itemId })));
  });

  it.each([
    ["uploaded", { answer: { status: "uploaded", itemId: "item-7" } }, "Recording uploaded to your library."],
    ["queued", { answer: { status: "queued", error: "API error: down" } }, "Upload failed — we'll keep trying."],
  ])("the last one %s: its message stays a while, or until dismissed", async (_name, outcome, text) => {
    for (const close of ["waits", "dismissed"]) {
      backend([AUDIO], () => ({ ...outcome, left: [] }));
      const onDismiss = vi.fn();
      render(<RecordingRecoveryBanner onDismiss={onDismiss} />);
      const button = await screen.findByText("Upload to library");
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      fireEvent.click(button);
      await act(() => settle(20));
      expect(screen.getByText(text)).toBeTruthy();
      expect(screen.queryByText("Upload to library")).toBeNull();
      act(() => vi.advanceTimersByTime(MESSAGE_HOLD_MS - 100));
      expect(screen.getByText(text)).toBeTruthy();
      expect(onDismiss).not.toHaveBeenCalled();
      if (close === "dismissed") fireEvent.click(screen.getByTitle("Dismiss"));
      else act(() => vi.advanceTimersByTime(100));
      expect(onDismiss).toHaveBeenCalledTimes(1);
      vi.useRealTimers();
      cleanup();
      removeBridge();
    }
  });
});
