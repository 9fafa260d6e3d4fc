import { createRequire } from "node:module";
import type { Plugin } from "vite";
import { servedFonts, subsetFont } from "./servedFont";

/** Where the page loads its icon font from; the stylesheet's @font-face names it as is. */
export const ICON_FONT_PATH = "/icons.ttf";

/**
 * lucide's icon font, cut down to the given code points. The full font holds
 * some 2,500 glyphs: whole, it would cost more than the SVG icons it replaces.
 * fontTools' pyftsubset is used because harfbuzz's subsetter refuses this font.
 */
export function subsetIconFont(fontFile: string, codePoints: readonly number[]): Promise<Buffer> {
  const unicodes = codePoints.map((codePoint) => `U+${codePoint.toString(16)}`).join(",");
  return subsetFont(fontFile, [`--unicodes=${unicodes}`, "--layout-features=", "--no-hinting"]);
}

/**
 * Serves the page's icon font at ICON_FONT_PATH. It stays TTF, not WOFF2: the
 * program compresses every page file with brotli already, and a TTF needs no
 * decoder in the page.
 */
export function iconFont(codePoints: readonly number[]): Plugin {
  const fontFile = createRequire(import.meta.url).resolve("lucide-static/font/lucide.ttf");
  return servedFonts("icon-font", [
    { path: ICON_FONT_PATH, contentType: "font/ttf", bytes: () => subsetIconFont(fontFile, codePoints) },
  ]);
}
