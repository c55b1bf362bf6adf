import { readFileSync, writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { createRequire } from "node:module";
import { defineConfig, type Plugin } from "vite";
import { lowerColorMixes, readThemes } from "./scripts/color-mix";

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

// The file icons: every icon of the theme as "/file-icons/{id}.svg" and the
// lookup tables the page reads on first use (the rest of its manifest is
// for editors).
function fileIcons(): Plugin {
  return {
    name: "nolm-file-icons",
    apply: "build",
    generateBundle() {
      const require = createRequire(import.meta.url);
      const manifestPath = require.resolve("material-icon-theme/dist/material-icons.json");
      const theme = JSON.parse(readFileSync(manifestPath, "utf8"));
      for (const [id, def] of Object.entries(theme.iconDefinitions as Record<string, { iconPath: string }>)) {
        const source = readFileSync(resolve(dirname(manifestPath), def.iconPath));
        this.emitFile({ type: "asset", fileName: `file-icons/${id}.svg`, source });
      }
      const { file, folder, fileNames, fileExtensions, folderNames } = theme;
      const lookup = JSON.stringify({ file, folder, fileNames, fileExtensions, folderNames });
      this.emitFile({ type: "asset", fileName: "file-icons/manifest.json", source: lookup });
    },
  };
}

// color-mix() with a var() computed for every theme (scripts/color-mix.ts):
// the window's engine draws nothing for one.
function lowerColorMix(): Plugin {
  return {
    name: "nolm-lower-color-mix",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      const themes = readThemes(readFileSync(new URL("src/frame/frame.css", import.meta.url), "utf8"));
      const assets = Object.values(bundle).filter((item) => item.type === "asset" && item.fileName.endsWith(".css") && typeof item.source === "string") as {
        fileName: string;
        source: string;
      }[];
      const { sheets, themeBlocks } = lowerColorMixes(
        assets.map((a) => a.source),
        themes,
      );
      const home = assets.findIndex((a) => /--bg-rgb\s*:/.test(a.source));
      if (home < 0) this.error("no style sheet holds the themes");
      assets.forEach((a, i) => (a.source = i === home ? sheets[i] + themeBlocks : sheets[i]));
    },
  };
}

// The output goes where the C++ build embeds it from (NOLM_WEB_OUT), else dist/.
export default defineConfig({
  base: "/",
  plugins: [chunkMap(), fileIcons(), lowerColorMix()],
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
  // A module worker, so each grammar and theme stays a chunk of its own.
  worker: { format: "es" },
});
