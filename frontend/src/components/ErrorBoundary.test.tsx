import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { ErrorBoundary } from "./ErrorBoundary";
import { removeBridge } from "../test/fakeBridge";
import { fakeBackend } from "../test/fakeBackend";

afterEach(() => {
  cleanup();
  removeBridge();
});

function Broken(): never {
  throw new Error("view exploded");
}

it("reports a rendering failure to the backend log and shows the error screen", async () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  const bridge = fakeBackend({ log_js_error: null });
  render(
    <ErrorBoundary>
      <Broken />
    </ErrorBoundary>,
  );
  expect(screen.getByText("Something went wrong")).toBeTruthy();
  expect(screen.getByText("Restart ShotHarbor. Use Settings → Copy Recent Logs if support asks.")).toBeTruthy();
  await waitFor(() => expect(bridge.calls("log_js_error")).toHaveLength(1));
  expect(bridge.calls("log_js_error")[0]).toEqual({ message: "view exploded", stack: expect.stringContaining("Broken") });
});
