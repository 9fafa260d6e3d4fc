import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import type { Plugin } from "vite";

/** Where the page loads its icon font from; the stylesheet's @font-face names it as is. */
export const ICON_FONT_PATH = "/icons.ttf";

const run = promisify(execFile);

/**
 * lucide's icon font, cut down to the given code points. The full font holds
 * some 2,500 glyphs, and the page's web process keeps a loaded font in memory:
 * whole, it would cost more than the SVG icons it replaces. fontTools'
 * pyftsubset is used because harfbuzz's subsetter refuses this font.
 */
export async function subsetIconFont(fontFile: string, codePoints: readonly number[]): Promise<Buffer> {
  const dir = await mkdtemp(join(tmpdir(), "icon-font-"));
  try {
    const output = join(dir, "icons.ttf");
    const unicodes = codePoints.map((codePoint) => `U+${codePoint.toString(16)}`).join(",");
    await run("pyftsubset", [fontFile, `--unicodes=${unicodes}`, "--layout-features=", "--no-hinting", `--output-file=${output}`]);
    return await readFile(output);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

/**
 * Serves the page's icon font at ICON_FONT_PATH: written into the build output,
 * and answered by the development server. It stays TTF, not WOFF2: the
 * program compresses every page file with brotli already, and a TTF needs no
 * decoder in the page.
 */
export function iconFont(codePoints: readonly number[]): Plugin {
  const fontFile = createRequire(import.meta.url).resolve("lucide-static/font/lucide.ttf");
  let subset: Promise<Buffer> | undefined;
  const font = () => (subset ??= subsetIconFont(fontFile, codePoints));
  return {
    name: "icon-font",
    // The font is no module of the build, so the stylesheet's reference to it
    // is left for the page to resolve.
    config: () => ({ build: { rollupOptions: { external: [ICON_FONT_PATH] } } }),
    async generateBundle() {
      this.emitFile({ type: "asset", fileName: ICON_FONT_PATH.slice(1), source: await font() });
    },
    configureServer(server) {
      server.middlewares.use(ICON_FONT_PATH, (_request, response, next) => {
        font().then((bytes) => {
          response.setHeader("Content-Type", "font/ttf");
          response.end(bytes);
        }, next);
      });
    },
  };
}
