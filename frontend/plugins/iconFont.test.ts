// @vitest-environment node
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { describe, expect, it } from "vitest";
import { subsetIconFont } from "./iconFont";

const LUCIDE_TTF = createRequire(import.meta.url).resolve("lucide-static/font/lucide.ttf");

function tableOffset(font: Buffer, tag: string): number {
  for (let i = 0; i < font.readUInt16BE(4); i++) {
    const record = 12 + 16 * i;
    if (font.toString("latin1", record, record + 4) === tag) return font.readUInt32BE(record + 8);
  }
  throw new Error(`the font has no ${tag} table`);
}

// The code points a TrueType font maps, from its Windows BMP cmap (format 4).
function mappedCodePoints(font: Buffer): number[] {
  const cmap = tableOffset(font, "cmap");
  for (let i = 0; i < font.readUInt16BE(cmap + 2); i++) {
    const record = cmap + 4 + 8 * i;
    const sub = cmap + font.readUInt32BE(record + 4);
    if (font.readUInt16BE(record) !== 3 || font.readUInt16BE(record + 2) !== 1 || font.readUInt16BE(sub) !== 4) continue;
    const segments = font.readUInt16BE(sub + 6) / 2;
    const codePoints: number[] = [];
    for (let s = 0; s < segments; s++) {
      const end = font.readUInt16BE(sub + 14 + 2 * s);
      const start = font.readUInt16BE(sub + 16 + 2 * segments + 2 * s);
      for (let c = start; c <= end && c !== 0xffff; c++) codePoints.push(c);
    }
    return codePoints;
  }
  throw new Error("the font has no Windows BMP cmap");
}

const glyphCount = (font: Buffer) => font.readUInt16BE(tableOffset(font, "maxp") + 4);

describe("icon font", () => {
  it("keeps exactly the glyphs of the code points asked for", async () => {
    const wanted = [0xe064, 0xe118, 0xe1b2]; // camera, mic, x
    const font = await subsetIconFont(LUCIDE_TTF, wanted);
    expect(font.readUInt32BE(0)).toBe(0x00010000); // TrueType outlines
    expect(mappedCodePoints(font)).toEqual(wanted);
    expect(glyphCount(font)).toBe(wanted.length + 1); // and .notdef
    expect(mappedCodePoints(await readFile(LUCIDE_TTF)).length).toBeGreaterThan(2000);
  });
});
