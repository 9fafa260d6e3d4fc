import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { settle } from "../test/fakeBridge";
import { useRecovery, type RecoveryOutcome } from "./useRecovery";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// A device store of left-overs, read through `list`.
function leftOvers(initial: string[]) {
  const store = { rows: [...initial], failNextRead: false };
  const list = vi.fn(async () => {
    if (store.failNextRead) {
      store.failNextRead = false;
      throw new Error("store unreadable");
    }
    return [...store.rows];
  });
  return { store, list };
}

async function shown(initial: string[]) {
  const { store, list } = leftOvers(initial);
  const onDismiss = vi.fn();
  const onShown = vi.fn();
  const hook = renderHook(() => useRecovery({ list, onDismiss, onShown }));
  await waitFor(() => expect(hook.result.current.rows).toEqual(initial));
  return { store, list, onDismiss, onShown, hook };
}

const uploaded = (store: { rows: string[] }) => async (): Promise<RecoveryOutcome> => {
  store.rows.shift();
  return { uploaded: "Uploaded." };
};

describe("useRecovery", () => {
  it("reports the first read once; when the read after an upload finds nothing, its message stays before the banner goes", async () => {
    const { store, list, onDismiss, onShown, hook } = await shown(["a"]);
    expect(onShown.mock.calls).toEqual([[1]]);
    await act(() => hook.result.current.upload(uploaded(store)));
    expect(list).toHaveBeenCalledTimes(2);
    expect(hook.result.current).toMatchObject({ rows: [], message: "Uploaded.", busy: false, leaving: true });
    expect(onDismiss).not.toHaveBeenCalled();
    act(() => hook.result.current.dismiss());
    expect(onDismiss).toHaveBeenCalledTimes(1);
    expect(onShown).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a failed upload shows its text and reads nothing again", ["a"], async (_: { rows: string[] }) => ({ failed: "Upload failed." }), ["a"], "Upload failed."],
    ["an upload that leaves more keeps the banner with the rest", ["a", "b"], null, ["b"], "Uploaded."],
    ["an upload whose read fails keeps the banner as it was", ["a"], "unreadable", ["a"], "Uploaded."],
    ["an upload that throws changes nothing", ["a"], async () => Promise.reject(new Error("lost")), ["a"], null],
  ] as const)("%s", async (_name, initial, send, rows, message) => {
    const { store, onDismiss, hook } = await shown([...initial]);
    if (send === "unreadable") store.failNextRead = true;
    const action = typeof send === "function" ? () => send(store) : uploaded(store);
    await act(() => hook.result.current.upload(action));
    expect(hook.result.current).toMatchObject({ rows, message, busy: false });
    expect(onDismiss).not.toHaveBeenCalled();
  });

  it("discards only after the user agrees, and dismisses when nothing is left", async () => {
    const { store, onDismiss, hook } = await shown(["a"]);
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const drop = vi.fn(async (row: string) => {
      store.rows = store.rows.filter((r) => r !== row);
    });
    await act(() => hook.result.current.discard("Discard it?", drop));
    expect(drop).not.toHaveBeenCalled();
    confirm.mockReturnValue(true);
    await act(() => hook.result.current.discard("Discard it?", drop));
    expect(confirm).toHaveBeenLastCalledWith("Discard it?");
    expect(drop).toHaveBeenCalledWith("a");
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });

  it("does not dismiss a banner that is gone before the read after its action answers", async () => {
    const { store, list, onDismiss, hook } = await shown(["a"]);
    let answerRead: (rows: string[]) => void = () => {};
    list.mockImplementationOnce(() => new Promise((resolve) => (answerRead = resolve)));
    let done: Promise<void> = Promise.resolve();
    act(() => {
      done = hook.result.current.upload(uploaded(store));
    });
    await waitFor(() => expect(list).toHaveBeenCalledTimes(2));
    hook.unmount();
    answerRead([]);
    await done;
    await settle();
    expect(onDismiss).not.toHaveBeenCalled();
  });
});
