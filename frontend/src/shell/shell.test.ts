import { afterEach, describe, expect, it, vi } from "vitest";
import { installBridge, makeFakeBridge, removeBridge } from "../test/fakeBridge";
import { TIMED_START_MS, invoke } from "./core";
import { open } from "./dialog";
import { LogicalPosition, LogicalSize } from "./dpi";
import { openUrl } from "./opener";
import { getCurrentWebview, type DragDropEvent } from "./webview";
import { getCurrentWindow } from "./window";

afterEach(() => {
  removeBridge();
  vi.unstubAllGlobals();
});

describe("drag and drop on the webview", () => {
  it("maps the shell's four events onto one handler and ends all four with one call", async () => {
    const bridge = makeFakeBridge();
    installBridge(bridge);
    const seen: DragDropEvent[] = [];

    const stop = await getCurrentWebview().onDragDropEvent((event) => seen.push(event));
    bridge.emit("webview:drag-enter", { paths: ["/tmp/a.png", "/tmp/b.mov"], position: { x: 10, y: 20 } });
    bridge.emit("webview:drag-over", { position: { x: 12, y: 24 } });
    bridge.emit("webview:drag-drop", { paths: ["/tmp/a.png"], position: { x: 13, y: 25 } });
    bridge.emit("webview:drag-leave", null);

    expect(seen).toEqual([
      { type: "enter", paths: ["/tmp/a.png", "/tmp/b.mov"], position: new LogicalPosition(10, 20) },
      { type: "over", position: new LogicalPosition(12, 24) },
      { type: "drop", paths: ["/tmp/a.png"], position: new LogicalPosition(13, 25) },
      { type: "leave" },
    ]);

    stop();
    await Promise.resolve();
    expect(bridge.unlisten.mock.calls.map(([name]) => name).sort()).toEqual([
      "webview:drag-drop",
      "webview:drag-enter",
      "webview:drag-leave",
      "webview:drag-over",
    ]);
    expect(bridge.subscriptionCount()).toBe(0);
  });

  it("drops the subscriptions already made when a later one fails", async () => {
    const bridge = makeFakeBridge();
    const listen = bridge.listen.getMockImplementation()!;
    bridge.listen.mockImplementation((event, handler) =>
      event === "webview:drag-drop" ? Promise.reject("listen refused") : listen(event, handler),
    );
    installBridge(bridge);

    await expect(getCurrentWebview().onDragDropEvent(() => {})).rejects.toBe("listen refused");
    await Promise.resolve();
    expect(bridge.subscriptionCount()).toBe(0);
  });
});

describe("service commands", () => {
  // These names and argument keys are what the shell's dispatcher decodes.
  it.each<[string, () => Promise<unknown>, string, object]>([
    ["hide", () => getCurrentWindow().hide(), "window:hide", {}],
    ["minimize", () => getCurrentWindow().minimize(), "window:minimize", {}],
    ["toggle maximize", () => getCurrentWindow().toggleMaximize(), "window:toggle_maximize", {}],
    ["unmaximize", () => getCurrentWindow().unmaximize(), "window:unmaximize", {}],
    ["always on top", () => getCurrentWindow().setAlwaysOnTop(true), "window:set_always_on_top", { alwaysOnTop: true }],
    ["logical size", () => getCurrentWindow().setSize(new LogicalSize(420, 560)), "window:set_size", { width: 420, height: 560 }],
    [
      "logical size about the centre",
      () => getCurrentWindow().setSize(new LogicalSize(420, 560), { keepCentered: true }),
      "window:set_size",
      { width: 420, height: 560, keepCentered: true },
    ],
    [
      "folder dialog",
      () => open({ directory: true, multiple: false, title: "Select folder to watch" }),
      "dialog:open",
      { directory: true, multiple: false, title: "Select folder to watch" },
    ],
    ["open URL", () => openUrl("https://example.com/a?b=c"), "shell:open", { url: "https://example.com/a?b=c" }],
  ])("%s", async (_label, call, name, args) => {
    const bridge = makeFakeBridge();
    installBridge(bridge);

    await call();

    expect(bridge.invoke).toHaveBeenCalledExactlyOnceWith(name, args);
  });

  it("passes a refused operation's failure through", async () => {
    installBridge(makeFakeBridge(() => Promise.reject("window:minimize not allowed")));
    await expect(getCurrentWindow().minimize()).rejects.toBe("window:minimize not allowed");
  });
});

describe("the page's first calls", () => {
  it("leave a measure from the call to its answer, failed ones too, and only in the page's first seconds", async () => {
    performance.clearMeasures();
    const bridge = makeFakeBridge(async (name) => {
      if (name === "get_stats") throw "offline";
      return null;
    });
    installBridge(bridge);
    const now = vi.spyOn(performance, "now");

    now.mockReturnValue(120);
    const settings = invoke("get_settings");
    now.mockReturnValue(155);
    await settings;
    now.mockReturnValue(200);
    const stats = invoke("get_stats");
    now.mockReturnValue(230);
    await expect(stats).rejects.toBe("offline");
    now.mockReturnValue(TIMED_START_MS);
    await invoke("get_app_state");

    const measures = performance.getEntriesByType("measure").map(({ name, startTime, duration }) => ({ name, startTime, duration }));
    expect(measures).toEqual([
      { name: "command get_settings", startTime: 120, duration: 35 },
      { name: "command get_stats", startTime: 200, duration: 30 },
    ]);
  });
});
