import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import StatsView from "./StatsView";
import { removeBridge } from "../../test/fakeBridge";
import { fakeBackend } from "../../test/fakeBackend";

afterEach(() => {
  cleanup();
  removeBridge();
});

export const STATS = {
  itemsThisWeek: 3,
  itemsThisMonth: 12,
  totalItems: 1234,
  capturesByMonth: [{ period: "2026-01", count: 4 }, { period: "2026-02", count: 8 }],
  capturesByYear: [],
  byType: { screenshots: 600, links: 300, text: 200, audio: 100, files: 34 },
  storageUsed: 536870912,
  storageLimit: 1073741824,
  streak: 1,
};

describe("stats view", () => {
  it("shows the figures", async () => {
    fakeBackend({ get_library_stats: STATS });
    render(<StatsView onBack={() => {}} />);
    expect((await screen.findByTestId("storage-used")).textContent).toBe("512.0 MB");
    expect(screen.getByTestId("storage-limit").textContent).toBe("of 1.00 GB");
    expect(screen.getByTestId("storage-percent").textContent).toBe("50.0% used");
    expect(screen.getByText("1,234")).toBeTruthy();
    expect(screen.getByText("1 day streak")).toBeTruthy();
    expect(screen.getByText("By month (UTC)")).toBeTruthy();
    expect(screen.queryByText("By year (UTC)")).toBeNull();
    const periods = [...screen.getByText("By month (UTC)").parentElement!.querySelectorAll("li")].map((li) => li.firstChild!.textContent);
    expect(periods).toEqual(["2026-02", "2026-01"]);
  });

  it("a failed load shows the fixed text; a failed refresh keeps the earlier figures", async () => {
    let fail = true;
    fakeBackend({ get_library_stats: () => { if (fail) throw "Not connected to ShotHarbor"; return STATS; } });
    render(<StatsView onBack={() => {}} />);
    await screen.findByText("Failed to load stats");
    expect(screen.queryByTestId("storage")).toBeNull();
    fail = false;
    fireEvent.click(screen.getByText("Refresh Stats"));
    await screen.findByTestId("storage");
    expect(screen.queryByText("Failed to load stats")).toBeNull();
    fail = true;
    fireEvent.click(screen.getByText("Refresh Stats"));
    await screen.findByText("Failed to load stats");
    expect(screen.getByTestId("storage")).toBeTruthy();
  });

  it("Refresh is disabled while loading", async () => {
    fakeBackend({ get_library_stats: () => new Promise(() => {}) });
    render(<StatsView onBack={() => {}} />);
    await waitFor(() => expect((screen.getByText("Loading...") as HTMLButtonElement).disabled).toBe(true));
  });
});
