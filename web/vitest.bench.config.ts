import { defineConfig } from "vitest/config";

// The benchmarks: a real nolm-app and Debian's Chromium, run by scripts/bench.
export default defineConfig({
  test: {
    include: ["bench/**/*.bench.ts"],
    environment: "node",
    testTimeout: 1800000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
