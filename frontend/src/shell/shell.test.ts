import { afterEach, describe, expect, it, vi } from "vitest";
import { installBridge, makeFakeBridge, removeBridge } from "../test/fakeBridge";
import { open } from "./dialog";
import { LogicalPosition, LogicalSize, PhysicalPosition, PhysicalSize } from "./dpi";
import { once } from "./event";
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

describe("once", () => {
  it("delivers only the first event and unsubscribes", async () => {
    const bridge = makeFakeBridge();
    installBridge(bridge);
    const handler = vi.fn();

    await once("show-quick-ask", handler);
    bridge.emit("show-quick-ask", 1);
    bridge.emit("show-quick-ask", 2);
    await Promise.resolve();

    expect(handler).toHaveBeenCalledExactlyOnceWith(expect.objectContaining({ payload: 1 }));
    expect(bridge.subscriptionCount()).toBe(0);
  });

  it("still unsubscribes when the event arrives before the subscription id is known", async () => {
    const bridge = makeFakeBridge();
    bridge.listen.mockImplementation(async (event, handler) => {
      handler({ event, id: 9, payload: "early" });
      return 9;
    });
    installBridge(bridge);
    const handler = vi.fn();

    await once("open-settings", handler);

    expect(handler).toHaveBeenCalledOnce();
    expect(bridge.unlisten).toHaveBeenCalledExactlyOnceWith("open-settings", 9);
  });
});

describe("service commands", () => {
  // These names and argument keys are what the shell's dispatcher decodes.
  it.each<[string, () => Promise<unknown>, string, object]>([
    ["hide", () => getCurrentWindow().hide(), "window:hide", {}],
    ["minimize", () => getCurrentWindow().minimize(), "window:minimize", {}],
    ["toggle maximize", () => getCurrentWindow().toggleMaximize(), "window:toggle_maximize", {}],
    ["is maximized", () => getCurrentWindow().isMaximized(), "window:is_maximized", {}],
    ["unmaximize", () => getCurrentWindow().unmaximize(), "window:unmaximize", {}],
    ["start dragging", () => getCurrentWindow().startDragging(), "window:start_dragging", {}],
    ["always on top", () => getCurrentWindow().setAlwaysOnTop(true), "window:set_always_on_top", { alwaysOnTop: true }],
    ["logical size", () => getCurrentWindow().setSize(new LogicalSize(420, 560)), "window:set_size", { width: 420, height: 560 }],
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

  it("converts a physical size to logical points with the page's scale factor", async () => {
    vi.stubGlobal("devicePixelRatio", 2);
    const bridge = makeFakeBridge();
    installBridge(bridge);

    await getCurrentWindow().setSize(new PhysicalSize(840, 1120));

    expect(bridge.invoke).toHaveBeenCalledWith("window:set_size", { width: 420, height: 560 });
  });

  it("passes a refused operation's failure through", async () => {
    installBridge(makeFakeBridge(() => Promise.reject("window:minimize not allowed")));
    await expect(getCurrentWindow().minimize()).rejects.toBe("window:minimize not allowed");
  });
});

describe("logical and physical units", () => {
  it.each([
    [1, new LogicalSize(400, 300), new PhysicalSize(400, 300)],
    [2, new LogicalSize(400, 300), new PhysicalSize(800, 600)],
    [1.25, new LogicalSize(401, 299), new PhysicalSize(501, 374)],
  ])("sizes at scale %d round to whole pixels", (scale, logical, physical) => {
    expect(logical.toPhysical(scale)).toEqual(physical);
  });

  it("positions convert both ways", () => {
    expect(new LogicalPosition(10.5, 3).toPhysical(2)).toEqual(new PhysicalPosition(21, 6));
    expect(new PhysicalPosition(21, 6).toLogical(2)).toEqual(new LogicalPosition(10.5, 3));
  });

  it.each([0, -1, Number.NaN, Number.POSITIVE_INFINITY])("rejects a scale factor of %d", (scale) => {
    expect(() => new LogicalSize(1, 1).toPhysical(scale)).toThrow(RangeError);
  });
});
