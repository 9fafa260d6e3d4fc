// @vitest-environment node
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { describe, expect, it } from "vitest";
import { glyphCount, mappedCodePoints } from "./fontTables";
import { subsetIconFont } from "./iconFont";

const LUCIDE_TTF = createRequire(import.meta.url).resolve("lucide-static/font/lucide.ttf");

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
