// Reading an sfnt font's tables, for the tests of the fonts the build cuts.

function tableOffset(font: Buffer, tag: string): number {
  for (let i = 0; i < font.readUInt16BE(4); i++) {
    const record = 12 + 16 * i;
    if (font.toString("latin1", record, record + 4) === tag) return font.readUInt32BE(record + 8);
  }
  throw new Error(`the font has no ${tag} table`);
}

/** The code points a font maps, from its Windows BMP cmap (format 4). */
export function mappedCodePoints(font: Buffer): number[] {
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

export const glyphCount = (font: Buffer) => font.readUInt16BE(tableOffset(font, "maxp") + 4);
