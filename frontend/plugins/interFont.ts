import { access } from "node:fs/promises";
import { join } from "node:path";
import type { Plugin } from "vite";
import { servedFonts, subsetFont } from "./servedFont";

/** Where Debian's fonts-inter puts Inter (scripts/install-deps installs it). */
export const INTER_DIR = "/usr/share/fonts/opentype/inter";

/**
 * What the page's own Inter covers: Latin letters with their accents, general
 * punctuation, the euro and trade mark signs, arrows and the minus sign. The
 * stylesheet's @font-face rules give the same range, so anything else a user's
 * titles or answers hold goes straight to the system's whole Inter, then to
 * the rest of the font stack.
 */
export const INTER_UNICODE_RANGE = "U+0020-007E, U+00A0-017F, U+2000-206F, U+20AC, U+2122, U+2190-2193, U+2212";

/** The weights the page draws with, each from its own file of the family. */
export const INTER_FACES = [
  { weight: 400, file: "Inter-Regular.otf" },
  { weight: 500, file: "Inter-Medium.otf" },
  { weight: 600, file: "Inter-SemiBold.otf" },
  { weight: 700, file: "Inter-Bold.otf" },
] as const;

export const interFontPath = (weight: number) => `/inter-${weight}.otf`;

export async function subsetInter(file: string): Promise<Buffer> {
  const fontFile = join(INTER_DIR, file);
  await access(fontFile).catch(() => {
    throw new Error(`${fontFile} is missing: install Debian's fonts-inter (scripts/install-deps)`);
  });
  return subsetFont(fontFile, [`--unicodes=${INTER_UNICODE_RANGE.replaceAll(" ", "")}`]);
}

/**
 * Serves Inter's four weights cut down to INTER_UNICODE_RANGE (about 55 KB
 * each, against some 260 KB a system font file keeps mapped in the page's
 * process). Made from the system's own files at build time; OpenType (CFF
 * outlines), as the files are.
 */
export function interFont(): Plugin {
  return servedFonts(
    "inter-font",
    INTER_FACES.map(({ weight, file }) => ({
      path: interFontPath(weight),
      contentType: "font/otf",
      bytes: () => subsetInter(file),
    })),
  );
}
