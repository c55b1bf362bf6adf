import { writeFileSync } from "node:fs";
import { defineConfig, type Plugin } from "vite";

// Which source module became which chunk, for the first-view budget check
// (written beside the output, never into it, so it is not embedded).
function chunkMap(): Plugin {
  return {
    name: "nolm-chunk-map",
    apply: "build",
    generateBundle(_options, bundle) {
      const file = process.env.NOLM_WEB_CHUNKS;
      if (!file) return;
      const chunks = [];
      for (const item of Object.values(bundle)) {
        if (item.type !== "chunk") continue;
        chunks.push({
          file: "/" + item.fileName,
          entry: item.isEntry,
          dynamicEntry: item.isDynamicEntry,
          facade: item.facadeModuleId,
          modules: item.moduleIds,
        });
      }
      writeFileSync(file, JSON.stringify(chunks, null, 1));
    },
  };
}

// The output goes where the C++ build embeds it from (NOLM_WEB_OUT), else dist/.
export default defineConfig({
  base: "/",
  plugins: [chunkMap()],
  build: {
    outDir: process.env.NOLM_WEB_OUT ?? "dist",
    // The desktop window's engine is Chromium 102.
    target: "chrome102",
    emptyOutDir: true,
    // The page's policy admits no inline script but the boot script's hash.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
  },
  oxc: { jsx: { runtime: "automatic" } },
});
