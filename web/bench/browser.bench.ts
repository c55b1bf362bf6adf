// The browser pane's layout calls while the window is resized for 2 s: the
// resize events the page receives beside the `browser_layout` calls the
// store sends for them (at most one per animation frame), in the same run.
// Frames come every 16.7 ms and resize events as fast as timers allow.
// Run by scripts/bench (web_browser), not by the tests.
import { appendFileSync } from "node:fs";
import { expect, it } from "vitest";

import { Placer } from "../src/browser/placer";

const RUN_MS = Number(process.env.NOLM_BENCH_RESIZE_MS ?? 2000);
const FRAME_MS = 1000 / 60;
const OUT = process.env.NOLM_BENCH_OUT ?? "/tmp/nolm-bench-browser.txt";

function report(line: string) {
  console.log(line);
  appendFileSync(OUT, line + "\n");
}

it("sends at most one layout call per frame while the window is resized", async () => {
  let queued: (() => void)[] = [];
  let frames = 0;
  const frameTimer = setInterval(() => {
    frames++;
    const run = queued;
    queued = [];
    run.forEach((f) => f());
  }, FRAME_MS);
  const sent: unknown[] = [];
  const placer = new Placer({
    call: async (cmd, args) => {
      if (cmd === "browser_layout") sent.push(args);
      return null;
    },
    frame: (fn) => queued.push(fn),
    setTimeout: (fn, ms) => void setTimeout(fn, ms),
    zoom: () => 1,
    onChange: () => {},
  });
  let resizes = 0;
  const start = performance.now();
  await new Promise<void>((done) => {
    const resize = setInterval(() => {
      const t = performance.now() - start;
      if (t >= RUN_MS) {
        clearInterval(resize);
        done();
        return;
      }
      resizes++;
      // The pane's area follows the window's width.
      placer.register({ key: "main:s", sessionId: "s", priority: 2, rect: { x: 240, y: 80, width: 600 + (resizes % 400), height: 500 } });
    }, 1);
  });
  await new Promise((r) => setTimeout(r, 3 * FRAME_MS));
  clearInterval(frameTimer);
  report(
    `resize for ${RUN_MS} ms: ${resizes} resize events, ${frames} frames, ${sent.length} browser_layout calls ` +
      `(${(sent.length / Math.max(1, resizes)).toFixed(3)} per event, ${(sent.length / Math.max(1, frames)).toFixed(2)} per frame)`,
  );
  expect(sent.length).toBeLessThanOrEqual(frames);
  expect(resizes).toBeGreaterThan(sent.length);
});
