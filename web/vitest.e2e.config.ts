import { defineConfig } from "vitest/config";

// End-to-end runs: a real nolm-app and Debian's Chromium per file.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    // Upper bounds only: every step waits for its event, and four files run
    // at once beside a loaded machine's other work.
    testTimeout: 180000,
    hookTimeout: 180000,
    fileParallelism: true,
    maxWorkers: 4,
  },
});
