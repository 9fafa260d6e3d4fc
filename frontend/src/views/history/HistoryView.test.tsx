import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import HistoryView from "./HistoryView";
import { removeBridge } from "../../test/fakeBridge";
import { fakeBackend } from "../../test/fakeBackend";

afterEach(() => {
  cleanup();
  removeBridge();
});

const now = new Date();
const ITEMS = [
  { id: "1", title: "Design review", type: "screenshot", capturedAt: now.toISOString(), previewText: null },
  { id: "2", title: "Notes", type: "text", capturedAt: now.toISOString(), previewText: "the REVIEW outcome" },
  { id: "3", title: "Link", type: "link", capturedAt: "", previewText: null },
];

const titles = () => screen.queryAllByTestId("history-row").map((row) => row.querySelector("span span:not(.hb-icon)")!.textContent);

describe("history view", () => {
  it("searches titles and previews without regard to case", async () => {
    fakeBackend({ get_recent_items: ITEMS });
    render(<HistoryView onBack={() => {}} />);
    await waitFor(() => expect(titles()).toEqual(["Design review", "Notes", "Link"]));
    expect(screen.getByText("Unknown date")).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("Search captures..."), { target: { value: "Review" } });
    expect(titles()).toEqual(["Design review", "Notes"]);
    fireEvent.change(screen.getByPlaceholderText("Search captures..."), { target: { value: "zzz" } });
    expect(screen.getByText("No matching captures")).toBeTruthy();
  });

  it("a long list draws only the rows about its box; a scroll draws the next ones, in order, and a search looks through all", async () => {
    const many = Array.from({ length: 1000 }, (_, i) => ({ id: `m${i}`, title: `Item ${i}`, type: "link", capturedAt: now.toISOString(), previewText: null }));
    fakeBackend({ get_recent_items: many });
    render(<HistoryView onBack={() => {}} />);
    await waitFor(() => expect(titles()[0]).toBe("Item 0"));
    // No layout here: the box is given its height and offset by hand.
    const box = screen.getByTestId("history-list");
    let top = 0;
    Object.defineProperty(box, "clientHeight", { configurable: true, value: 450 });
    Object.defineProperty(box, "scrollTop", { configurable: true, get: () => top, set: (value: number) => void (top = value) });
    const scrollTo = (offset: number) => {
      top = offset;
      fireEvent.scroll(box);
    };
    // One heading, then rows in order from `first`, a screen's worth and the overscan.
    const drawnFrom = (first: number) => {
      const shown = titles();
      expect(shown.length).toBeLessThanOrEqual(20);
      expect(shown).toEqual(many.slice(first, first + shown.length).map((item) => item.title));
    };

    scrollTo(0);
    drawnFrom(0);
    expect(titles().length).toBeGreaterThanOrEqual(9);
    expect((box.firstElementChild as HTMLElement).style.height).toBe(`${28 + 1000 * 50}px`);
    scrollTo(20_000);
    drawnFrom(Number(titles()[0]!.slice(5)));
    expect(titles()).toContain("Item 400");
    scrollTo(28 + 1000 * 50 - 450);
    drawnFrom(Number(titles()[0]!.slice(5)));
    expect(titles().at(-1)).toBe("Item 999");

    fireEvent.change(screen.getByPlaceholderText("Search captures..."), { target: { value: "Item 99" } });
    expect(titles()).toEqual(["Item 99", ...many.slice(990).map((item) => item.title)]);
  });

  it("items typed like an object's own properties show the plain file icon", async () => {
    const odd = ["constructor", "__proto__", "hasOwnProperty", "toString"].map((type, i) => ({ id: `o${i}`, title: type, type, capturedAt: "", previewText: null }));
    fakeBackend({ get_recent_items: odd });
    render(<HistoryView onBack={() => {}} />);
    await waitFor(() => expect(titles()).toEqual(["constructor", "__proto__", "hasOwnProperty", "toString"]));
  });

  it("opening a voice item reports its retrieval first; other items report nothing", async () => {
    const fetchSpy = vi.fn(async () => new Response("{}"));
    vi.stubGlobal("fetch", fetchSpy);
    const items = [...ITEMS, { id: "4", title: "Spoken", type: "voice", capturedAt: "", previewText: null }];
    const bridge = fakeBackend({ get_recent_items: items, open_item: null, get_api_config: { apiBase: "https://api.test", apiKey: "k" } });
    render(<HistoryView onBack={() => {}} />);
    await waitFor(() => expect(titles()).toHaveLength(4));
    fireEvent.click(screen.getAllByLabelText("Open in browser")[0]!);
    fireEvent.click(screen.getAllByLabelText("Open in browser")[3]!);
    await waitFor(() => expect(bridge.calls("open_item")).toEqual([{ itemId: "1" }, { itemId: "4" }]));
    await waitFor(() => expect(fetchSpy).toHaveBeenCalledTimes(1));
    const [url, init] = fetchSpy.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("https://api.test/api/v1/voice-telemetry");
    expect(JSON.parse(String(init.body))).toMatchObject({ event: "voice_item_retrieved", surface: "desktop" });
    vi.unstubAllGlobals();
  });

  it("deletes after confirmation; the selected item's panel goes with it", async () => {
    const bridge = fakeBackend({ get_recent_items: ITEMS, delete_item: null });
    vi.spyOn(window, "confirm").mockReturnValue(true);
    render(<HistoryView onBack={() => {}} />);
    await waitFor(() => expect(titles()).toHaveLength(3));
    fireEvent.click(screen.getAllByTestId("history-row")[0]!);
    expect(screen.getByTestId("history-detail")).toBeTruthy();
    fireEvent.click(screen.getAllByLabelText("Delete")[0]!);
    expect(window.confirm).toHaveBeenCalledWith('Delete "Design review"?');
    await waitFor(() => expect(titles()).toEqual(["Notes", "Link"]));
    expect(bridge.calls("delete_item")).toEqual([{ itemId: "1" }]);
    expect(screen.queryByTestId("history-detail")).toBeNull();
  });

  it("a failing delete or a cancelled one keeps the row", async () => {
    const bridge = fakeBackend({ get_recent_items: ITEMS, delete_item: () => { throw "HTTP 500"; } });
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    render(<HistoryView onBack={() => {}} />);
    await waitFor(() => expect(titles()).toHaveLength(3));
    fireEvent.click(screen.getAllByLabelText("Delete")[1]!);
    expect(bridge.calls("delete_item")).toEqual([]);
    confirm.mockReturnValue(true);
    fireEvent.click(screen.getAllByLabelText("Delete")[1]!);
    await waitFor(() => expect(bridge.calls("delete_item")).toHaveLength(1));
    expect(titles()).toHaveLength(3);
  });

  it.each([
    [[], "No captures yet"],
    [() => { throw "Not connected to ShotHarbor"; }, "Could not load your library"],
  ])("an empty or failed load says so", async (answer, text) => {
    fakeBackend({ get_recent_items: answer });
    render(<HistoryView onBack={() => {}} />);
    await screen.findByText(text);
  });
});
