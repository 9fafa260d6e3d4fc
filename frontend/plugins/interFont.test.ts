// @vitest-environment node
import { readFile, stat } from "node:fs/promises";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { mappedCodePoints } from "./fontTables";
import { INTER_DIR, INTER_FACES, INTER_UNICODE_RANGE, interFontPath, subsetInter } from "./interFont";

const inRange = (codePoint: number) =>
  INTER_UNICODE_RANGE.split(",").some((part) => {
    const [first, last] = part.trim().slice(2).split("-");
    return codePoint >= parseInt(first ?? "", 16) && codePoint <= parseInt(last ?? first ?? "", 16);
  });

describe("the page's Inter", () => {
  it("keeps the Latin letters and punctuation the range names, and nothing else", async () => {
    const font = await subsetInter("Inter-Regular.otf");
    expect(font.toString("latin1", 0, 4)).toBe("OTTO"); // CFF outlines, as the system's file
    const mapped = mappedCodePoints(font);
    for (const text of ["A", "z", "0", "é", "ß", "ő", "Ł", "—", "…", "“", "€", "™", "→", "−"]) {
      expect(mapped, text).toContain(text.codePointAt(0));
    }
    expect(mapped.filter((codePoint) => !inRange(codePoint))).toEqual([]);
    // Inter draws these too, from the system's whole file only.
    const whole = mappedCodePoints(await readFile(join(INTER_DIR, "Inter-Regular.otf")));
    for (const text of ["Ж", "Ω", "→"]) expect(whole).toContain(text.codePointAt(0));
    expect(mapped).not.toContain("Ж".codePointAt(0));
    expect(mapped).not.toContain("Ω".codePointAt(0));
    expect(font.length).toBeLessThan((await stat(join(INTER_DIR, "Inter-Regular.otf"))).size / 3);
  });

  it("the stylesheet's faces are the served fonts, with the same range", async () => {
    const css = await readFile(new URL("../src/index.css", import.meta.url), "utf8");
    const faces = [...css.matchAll(/@font-face\s*{([^}]*)}/g)]
      .map(([, body = ""]) => Object.fromEntries([...body.matchAll(/([\w-]+):\s*([^;]+);/g)].map(([, key, value = ""]) => [key, value.trim()])))
      .filter((face) => face["font-family"] === '"hb-inter"');
    expect(faces).toEqual(
      INTER_FACES.map(({ weight }) => ({
        "font-family": '"hb-inter"',
        src: `url("${interFontPath(weight)}") format("opentype")`,
        "font-weight": String(weight),
        "font-display": "block",
        "unicode-range": INTER_UNICODE_RANGE,
      })),
    );
    // The system's whole Inter comes next, for everything else.
    expect(css).toMatch(/font-family: "hb-inter", "Inter", /);
  });

  it("says which package is missing when the system has no Inter", async () => {
    await expect(subsetInter("Inter-Missing.otf")).rejects.toThrow(/install Debian's fonts-inter/);
  });
});
