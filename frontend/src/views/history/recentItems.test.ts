import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBackend } from "../../test/fakeBackend";
import { removeBridge } from "../../test/fakeBridge";
import { readRecentItems, startRecentItemsRead } from "./recentItems";

afterEach(() => {
  removeBridge();
  vi.restoreAllMocks();
});

describe("the history's early read", () => {
  it("serves the view's first read once, unless it is too old to stand for the library", async () => {
    let reads = 0;
    const backend = fakeBackend({ get_recent_items: () => [{ id: String(++reads) }] });
    let clock = 1_000;
    vi.spyOn(performance, "now").mockImplementation(() => clock);

    startRecentItemsRead();
    clock += 900;
    await expect(readRecentItems()).resolves.toEqual([{ id: "1" }]);
    // Taken: a reload reads again.
    await expect(readRecentItems()).resolves.toEqual([{ id: "2" }]);

    // Left by a switch that never showed the view.
    startRecentItemsRead();
    clock += 1_000;
    await expect(readRecentItems()).resolves.toEqual([{ id: "4" }]);
    expect(backend.calls("get_recent_items")).toEqual(Array(4).fill({ limit: 50 }));
  });

  it("a failed early read nobody takes stays quiet; one taken fails the view's read", async () => {
    fakeBackend({ get_recent_items: () => { throw "Not connected to ShotHarbor"; } });
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    try {
      startRecentItemsRead();
      startRecentItemsRead();
      await expect(readRecentItems()).rejects.toBe("Not connected to ShotHarbor");
      await new Promise((resolve) => setTimeout(resolve, 10));
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off("unhandledRejection", unhandled);
    }
  });
});
