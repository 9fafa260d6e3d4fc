import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import codePoints from "lucide-static/font/codepoints.json";
import * as icons from "./icons";
import { ICON_GLYPHS, type IconName } from "./iconGlyphs";

afterEach(cleanup);

const components = icons;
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
    [14, "text-emerald-400", "14px", "hb-icon text-emerald-400"],
    [40, undefined, "40px", "hb-icon"],
    [undefined, "h-3.5 w-3.5", "24px", "hb-icon h-3.5 w-3.5"],
  ])("an icon of size %j with the classes %j is %s high, its classes kept", (size, className, fontSize, classes) => {
    const { container } = render(<icons.Mic size={size} className={className} />);
    const icon = container.firstElementChild as HTMLElement;
    expect(icon.style.fontSize).toBe(fontSize);
    expect(icon.className).toBe(classes);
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
