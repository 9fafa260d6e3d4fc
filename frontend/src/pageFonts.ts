// The page's own fonts, loaded before its first render.
//
// Text laid out while a font with `font-display: block` is still loading is
// measured with the next font of its stack: for the page's Inter that is the
// system's whole Inter, four files that would then stay mapped in the page's
// process for good. Served from the program's memory, the fonts load in a few
// milliseconds.

/** The faces the stylesheet declares and the page draws with. */
export const PAGE_FONTS = ["400 1em hb-inter", "500 1em hb-inter", "600 1em hb-inter", "700 1em hb-inter", "1em hb-icons"];

// The build puts the module script before the stylesheet, and the engine may
// run the script first: asked for then, a face the stylesheet has not yet
// declared "loads" at once as nothing, and the first render falls back to the
// system's fonts. The page's load event comes once every stylesheet is in or
// has failed, so waiting for it can't hang.
function pageLoaded(page: Pick<Window, "addEventListener"> & { document: Pick<Document, "readyState"> }): Promise<unknown> {
  if (page.document.readyState === "complete") return Promise.resolve();
  return new Promise((done) => page.addEventListener("load", done, { once: true }));
}

/** Settles once the stylesheets are in and every face has loaded or failed; a page without a font set (tests) has nothing to wait for. */
export async function pageFontsLoaded(
  fonts: Pick<FontFaceSet, "load"> | undefined = document.fonts as FontFaceSet | undefined,
  page: Parameters<typeof pageLoaded>[0] = window,
): Promise<void> {
  if (!fonts) return;
  await pageLoaded(page);
  await Promise.allSettled(PAGE_FONTS.map((font) => fonts.load(font)));
}
