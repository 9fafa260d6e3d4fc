import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import QuickAskView from "./QuickAskView";
import { removeBridge } from "../../test/fakeBridge";
import { fakeBackend } from "../../test/fakeBackend";

afterEach(() => {
  cleanup();
  removeBridge();
});

const sources = [1, 2, 3, 4, 5].map((n) => ({ id: `id-${n}`, title: `Source ${n}`, type: "screenshot", capturedAt: "" }));

describe("quick ask", () => {
  it("asks the trimmed question and lists the first three sources", async () => {
    const bridge = fakeBackend({ ask_library: { answer: "Line one\nLine two", sources }, open_item: null });
    render(<QuickAskView onClose={() => {}} onCaptureThenAsk={() => {}} />);
    const field = screen.getByLabelText("Question");
    fireEvent.change(field, { target: { value: "  what did I save?  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect((await screen.findByTestId("answer")).textContent).toBe("Line one\nLine two");
    expect(bridge.calls("ask_library")).toEqual([{ question: "what did I save?" }]);
    expect([...screen.getByTestId("sources").querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "Source 1screenshot",
      "Source 2screenshot",
      "Source 3screenshot",
    ]);
    fireEvent.click(screen.getByText("Source 2"));
    await waitFor(() => expect(bridge.calls("open_item")).toEqual([{ itemId: "id-2" }]));
    fireEvent.click(screen.getByText("Ask another question"));
    expect((field as HTMLInputElement).value).toBe("");
    expect(screen.getByText("Try asking")).toBeTruthy();
  });

  it("blank questions ask nothing; a failure shows the fixed text", async () => {
    const bridge = fakeBackend({ ask_library: () => { throw "Not connected to ShotHarbor"; } });
    render(<QuickAskView onClose={() => {}} onCaptureThenAsk={() => {}} />);
    const field = screen.getByLabelText("Question");
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(bridge.calls("ask_library")).toEqual([]);
    fireEvent.change(field, { target: { value: "anything" } });
    fireEvent.click(screen.getByLabelText("Ask"));
    await screen.findByText("Failed to get answer");
  });

  it("a suggestion fills the field; Escape and the backdrop close", () => {
    fakeBackend();
    const onClose = vi.fn();
    render(<QuickAskView onClose={onClose} onCaptureThenAsk={() => {}} />);
    fireEvent.click(screen.getByText("Summarize my recent captures"));
    expect((screen.getByLabelText("Question") as HTMLInputElement).value).toBe("Summarize my recent captures");
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(screen.getByTestId("quick-ask-backdrop"));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
