/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import { iconFont } from "./plugins/iconFont";
import { interFont } from "./plugins/interFont";
import { buildDefines } from "./plugins/buildSettings";
import { ICON_GLYPHS } from "./src/components/iconGlyphs";

export default defineConfig({
  base: "/",
  define: buildDefines(process.env),
  plugins: [iconFont(Object.values(ICON_GLYPHS).map(([, codePoint]) => codePoint)), interFont()],
  // The automatic JSX runtime comes from tsconfig's "jsx": "react-jsx"; no React
  // plugin, so the dev page never needs an inline refresh preamble (the shell's
  // policy only allows script files).
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    // WebKitGTK supports modulepreload natively; the polyfill would be dead code.
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        // Each page-interface module stays its own script file, loaded on
        // first use, even where only another such module imports it.
        manualChunks(id) {
          return /\/src\/shell\/([\w-]+)\.ts$/.exec(id)?.[1];
        },
      },
    },
  },
  server: {
    host: "127.0.0.1",
    port: 1420,
    strictPort: true,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}", "plugins/**/*.test.ts"],
    restoreMocks: true,
    setupFiles: ["src/test/setup.ts"],
  },
});
