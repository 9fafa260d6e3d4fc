import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import type { Plugin } from "vite";

const run = promisify(execFile);

/**
 * A font cut down with fontTools' pyftsubset (Debian's `fonttools`), given
 * pyftsubset's own options (`--unicodes=...` and the like). The page's web
 * process keeps every font it draws with in memory, whole: a system font file
 * is mapped and read through, a served one is held as loaded, so a font cut to
 * what the page draws costs a fraction of the file it comes from.
 */
export async function subsetFont(fontFile: string, options: readonly string[]): Promise<Buffer> {
  const dir = await mkdtemp(join(tmpdir(), "font-subset-"));
  try {
    const output = join(dir, "subset");
    await run("pyftsubset", [fontFile, ...options, `--output-file=${output}`]);
    return await readFile(output);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

export interface ServedFont {
  /** Where the page loads it from; the stylesheet's @font-face names it as is. */
  path: string;
  contentType: string;
  bytes: () => Promise<Buffer>;
}

/**
 * Serves fonts made at build time: written into the build output, and answered
 * by the development server. Each is made once, on first use. The fonts are no
 * modules of the build, so the stylesheet's references to them are left for
 * the page to resolve.
 */
export function servedFonts(name: string, fonts: readonly ServedFont[]): Plugin {
  const made = new Map<string, Promise<Buffer>>();
  const bytes = (font: ServedFont) => {
    let promise = made.get(font.path);
    if (!promise) made.set(font.path, (promise = font.bytes()));
    return promise;
  };
  return {
    name,
    config: () => ({ build: { rollupOptions: { external: fonts.map((font) => font.path) } } }),
    // Fetched as the page is parsed, beside its scripts: the first render
    // waits for every face, and asked for only after the page's load they
    // came in well after the scripts.
    transformIndexHtml: () =>
      fonts.map((font) => ({
        tag: "link",
        attrs: { rel: "preload", href: font.path, as: "font", type: font.contentType, crossorigin: "" },
        injectTo: "head" as const,
      })),
    async generateBundle() {
      for (const font of fonts) this.emitFile({ type: "asset", fileName: font.path.slice(1), source: await bytes(font) });
    },
    configureServer(server) {
      for (const font of fonts) {
        server.middlewares.use(font.path, (_request, response, next) => {
          bytes(font).then((data) => {
            response.setHeader("Content-Type", font.contentType);
            response.end(data);
          }, next);
        });
      }
    },
  };
}
