import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend } from "../test/fakeBackend";
import { removeBridge, settle } from "../test/fakeBridge";
import { useCommand } from "./useCommand";

afterEach(() => {
  cleanup();
  removeBridge();
});

// Calls answered in the order the test chooses.
function pendingCalls<T>() {
  const pending: Array<{ args: Record<string, unknown>; answer: (value: T) => void; fail: (error: unknown) => void }> = [];
  const call = vi.fn(
    (args: Record<string, unknown>) =>
      new Promise<T>((answer, fail) => {
        pending.push({ args, answer, fail });
      }),
  );
  return { call, pending };
}

describe("useCommand", () => {
  it("calls the command when the view shows and keeps its answer; a failed call keeps the last answer", async () => {
    let stats: unknown = { totalItems: 3 };
    const backend = fakeBackend({
      get_library_stats: () => {
        if (stats === "fail") throw "offline";
        return stats;
      },
    });
    const { result } = renderHook(() => useCommand<{ totalItems: number }>("get_library_stats", { range: "all" }));
    expect(result.current.loading).toBe(true);
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(result.current.answer).toEqual({ totalItems: 3 });
    expect(result.current.error).toBeNull();
    expect(backend.calls("get_library_stats")).toEqual([{ range: "all" }]);

    stats = "fail";
    let reloaded: unknown = "not yet";
    await act(async () => {
      reloaded = await result.current.reload();
    });
    expect(reloaded).toBeUndefined();
    expect(result.current.error).toBe("offline");
    expect(result.current.answer).toEqual({ totalItems: 3 });

    stats = { totalItems: 4 };
    await act(async () => {
      reloaded = await result.current.reload();
    });
    expect(reloaded).toEqual({ totalItems: 4 });
    expect(result.current.error).toBeNull();
  });

  it("draws an answer in the task it arrives in, before any frame or timer", async () => {
    const { call, pending } = pendingCalls<string>();
    const { result } = renderHook(() => useCommand(call, {}));
    await waitFor(() => expect(pending).toHaveLength(1));
    pending[0]!.answer("ready");
    for (let turn = 0; turn < 5; turn++) await Promise.resolve();
    expect(result.current.answer).toBe("ready");
    expect(result.current.loading).toBe(false);
  });

  it("drops an answer that arrives after a newer call began, whether the arguments changed or the view reloaded", async () => {
    const { call, pending } = pendingCalls<string>();
    const onAnswer = vi.fn();
    const { result, rerender } = renderHook(({ mode }) => useCommand(call, { mode }, { onAnswer }), { initialProps: { mode: "screen" } });
    rerender({ mode: "audio" });
    await waitFor(() => expect(pending).toHaveLength(2));
    expect(pending.map((p) => p.args)).toEqual([{ mode: "screen" }, { mode: "audio" }]);

    await act(async () => pending[1]!.answer("audio answer"));
    await act(async () => pending[0]!.answer("screen answer"));
    expect(result.current.answer).toBe("audio answer");
    expect(onAnswer.mock.calls).toEqual([["audio answer"]]);

    let first: Promise<string | undefined> = Promise.resolve("not called");
    act(() => {
      first = result.current.reload();
      void result.current.reload();
    });
    await act(async () => pending[3]!.answer("newest"));
    await act(async () => pending[2]!.fail("late failure"));
    await expect(first).resolves.toBeUndefined();
    expect(result.current).toMatchObject({ answer: "newest", error: null, loading: false });
  });

  it("drops a late answer after the view left, and a view shown again keeps only its own", async () => {
    const { call, pending } = pendingCalls<string>();
    const onAnswer = vi.fn();
    const first = renderHook(() => useCommand(call, {}, { onAnswer }));
    await waitFor(() => expect(pending).toHaveLength(1));
    let reload: Promise<string | undefined> = Promise.resolve("not called");
    act(() => {
      reload = first.result.current.reload();
    });
    first.unmount();

    const again = renderHook(() => useCommand(call, {}, { onAnswer }));
    await waitFor(() => expect(pending).toHaveLength(3));
    await act(async () => pending[2]!.answer("shown again"));
    await act(async () => {
      pending[0]!.answer("left");
      pending[1]!.answer("left, reloaded");
    });
    await settle();

    await expect(reload).resolves.toBeUndefined();
    expect(onAnswer.mock.calls).toEqual([["shown again"]]);
    expect(first.result.current.answer).toBeUndefined();
    expect(again.result.current.answer).toBe("shown again");
  });
});
