import { defineConfig } from "vite";

// The output goes where the C++ build embeds it from (NOLM_WEB_OUT), else dist/.
export default defineConfig({
  base: "/",
  build: {
    outDir: process.env.NOLM_WEB_OUT ?? "dist",
    emptyOutDir: true,
    // The page's policy admits no inline script but the boot script's hash.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
  },
  oxc: { jsx: { runtime: "automatic" } },
});
