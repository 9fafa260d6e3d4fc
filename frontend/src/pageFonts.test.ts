import { describe, expect, it, vi } from "vitest";
import { PAGE_FONTS, pageFontsLoaded } from "./pageFonts";

describe("pageFontsLoaded", () => {
  it("asks for every face, and settles even when one fails", async () => {
    const load = vi.fn((font: string) => (font.includes("600") ? Promise.reject(new Error("no such font")) : Promise.resolve([])));
    await expect(pageFontsLoaded({ load })).resolves.toBeUndefined();
    expect(load.mock.calls.map(([font]) => font)).toEqual(PAGE_FONTS);
  });

  it("waits for the slowest face", async () => {
    let finish = () => {};
    const slow = new Promise<FontFace[]>((done) => (finish = () => done([])));
    let settled = false;
    const waiting = pageFontsLoaded({ load: (font) => (font.includes("hb-icons") ? slow : Promise.resolve([])) }).then(() => {
      settled = true;
    });
    await Promise.resolve();
    await Promise.resolve();
    expect(settled).toBe(false);
    finish();
    await waiting;
    expect(settled).toBe(true);
  });

  it("asks for the faces only once the page's stylesheets are in", async () => {
    const page = Object.assign(new EventTarget(), { document: { readyState: "interactive" as DocumentReadyState } });
    const load = vi.fn(() => Promise.resolve([]));
    const waiting = pageFontsLoaded({ load }, page);
    await Promise.resolve();
    await Promise.resolve();
    expect(load).not.toHaveBeenCalled();
    page.dispatchEvent(new Event("load"));
    await waiting;
    expect(load).toHaveBeenCalledTimes(PAGE_FONTS.length);
    // A page already loaded asks at once.
    load.mockClear();
    page.document.readyState = "complete";
    await pageFontsLoaded({ load }, page);
    expect(load).toHaveBeenCalledTimes(PAGE_FONTS.length);
  });

  it("has nothing to wait for without a font set", async () => {
    expect(document.fonts).toBeUndefined(); // jsdom has none
    await expect(pageFontsLoaded()).resolves.toBeUndefined();
  });
});
