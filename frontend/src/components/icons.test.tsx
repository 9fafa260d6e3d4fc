import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import codePoints from "lucide-static/font/codepoints.json";
import * as icons from "./icons";
import { iconFontSize } from "./icons";
import { ICON_GLYPHS, type IconName } from "./iconGlyphs";

afterEach(cleanup);

const { iconFontSize: _, ...components } = icons;
const lucide: Record<string, number> = codePoints;

describe("icons", () => {
  it("lists every icon component, and only those, among the font's glyphs", () => {
    expect(Object.keys(components).sort()).toEqual(Object.keys(ICON_GLYPHS).sort());
  });

  it.each(Object.entries(components))("%s draws the glyph lucide's font has under its lucide name", (name, Icon) => {
    const [lucideName] = ICON_GLYPHS[name as IconName];
    const { container } = render(<Icon />);
    const glyph = container.querySelector(".hb-icon")!.getAttribute("data-glyph")!;
    expect(lucide[lucideName]).toBeDefined();
    expect(glyph.codePointAt(0)).toBe(lucide[lucideName]);
    expect([...glyph]).toHaveLength(1);
  });

  it.each([
    ["h-4 w-4", "1rem"],
    ["h-3.5 w-3.5 animate-spin", "0.875rem"],
    ["pointer-events-none absolute left-5 top-[1.05rem] h-3.5 w-3.5 hb-text-muted", "0.875rem"],
    ["h-10 w-10 text-indigo-300", "2.5rem"],
    ["mt-0.5 h-5 w-5 shrink-0", "1.25rem"],
    ["max-h-4 w-4", "24px"],
    ["sm:h-5", "24px"],
    ["", "24px"],
    [undefined, "24px"],
  ])("an icon with the classes %j is %s high", (className, size) => {
    expect(iconFontSize(className)).toBe(size);
  });

  it("sizes the glyph by the icon's classes and keeps it out of the element's text", () => {
    const { container } = render(<icons.Mic className="h-3.5 w-3.5 text-emerald-400" />);
    const icon = container.firstElementChild as HTMLElement;
    expect(icon.className).toBe("hb-icon h-3.5 w-3.5 text-emerald-400");
    expect(icon.style.fontSize).toBe("0.875rem");
    expect(icon.textContent).toBe("");
  });

  it("hides an unnamed icon from assistive technology and shows a named one as an image", () => {
    render(
      <>
        <icons.WifiOff aria-label="Offline" />
        <icons.Cloud />
      </>,
    );
    expect(screen.getByRole("img", { name: "Offline" })).toBeTruthy();
    expect(screen.getAllByRole("img")).toHaveLength(1);
    expect(document.querySelector(".hb-icon:not([role])")!.getAttribute("aria-hidden")).toBe("true");
  });
});
