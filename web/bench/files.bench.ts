// The files view on a TypeScript file of 100,000 lines just under the 4 MiB
// text limit, beside a plain <pre> of the same text in the same run: the
// time to first paint, frames per second while scrolling from the top to the
// bottom, and the delay of a key typed into the search field while the
// highlighter still works.
// Run by scripts/bench (web_files), not by the tests.
import { appendFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, it } from "vitest";
import type { Page } from "playwright-core";

import { openBrowser, removeHome, startServer } from "../e2e/harness";
import { fakeClaudeEnv, git, seedHome, startFakeSession } from "../e2e/list_seed";

const LINES = Number(process.env.NOLM_BENCH_LINES ?? 100_000);
const KEYS = 20;
const OUT = process.env.NOLM_BENCH_OUT ?? "/tmp/nolm-bench-files.txt";
const ID = "0190f0c0-0000-7000-8000-0000000000f1";

function report(line: string) {
  console.log(line);
  appendFileSync(OUT, line + "\n");
}

const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)] ?? NaN;

// Frames counted while the scroller goes down a screen a frame.
const SCROLL = `async (selector) => {
  const box = document.querySelector(selector);
  box.scrollTop = 0;
  let frames = 0;
  const t0 = performance.now();
  await new Promise((done) => {
    const step = () => {
      frames++;
      if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) return done();
      box.scrollTop += box.clientHeight;
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
  return { fps: (frames * 1000) / (performance.now() - t0), frames };
}`;

// Keys typed one at a time: key-down to the next painted frame.
async function keyDelays(page: Page, selector: string): Promise<number[]> {
  await page.evaluate((sel) => {
    const w = window as unknown as { __delays: number[] };
    w.__delays = [];
    const field = document.querySelector(sel) as HTMLInputElement;
    field.addEventListener("keydown", () => {
      const t = performance.now();
      requestAnimationFrame(() => setTimeout(() => w.__delays.push(performance.now() - t), 0));
    });
  }, selector);
  const field = page.locator(selector);
  await field.focus();
  for (let n = 0; n < KEYS; n++) {
    await page.keyboard.press(n % 2 ? "Backspace" : "z");
    await page.waitForFunction((count) => (window as unknown as { __delays: number[] }).__delays.length >= count, n + 1);
  }
  return page.evaluate(() => (window as unknown as { __delays: number[] }).__delays);
}

it("measures the files view beside a plain pre", async () => {
  const seeded = seedHome();
  const lines = Array.from({ length: LINES }, (_, i) => `export const v${i} = "${String(i).padStart(6, "0")}"; // ${i % 7 ? "ln" : "note"} ${i % 100}`);
  const text = lines.join("\n") + "\n";
  writeFileSync(join(seeded.repo, "big.ts"), text);
  git(seeded.repo, "add", ".");
  git(seeded.repo, "commit", "-q", "-m", "big");
  const server = await startServer({ home: seeded.home, env: fakeClaudeEnv() });
  const browser = await openBrowser();
  try {
    const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    await page.goto(server.address);
    await page.waitForSelector(".sb-row");
    expect((await startFakeSession(page, server.port, server.token, ID, "say ready", seeded.repo)).ok).toBeTruthy();
    await page.click(`.sb-row[data-session="${ID}"]`);
    await page.waitForSelector(".tl-text:has-text('ready')", { timeout: 60_000 });
    await page.getByRole("button", { name: "Add a tab" }).click();
    await page.getByRole("menuitem", { name: "Files" }).click();
    const search = page.getByLabel("Search files");
    await search.fill("big.ts");
    await page.waitForSelector(".file-match:has-text('big.ts')");

    // first paint: Enter on the match to its first lines drawn
    const firstPaint = await page.evaluate(async () => {
      const field = document.querySelector("input[aria-label='Search files']") as HTMLInputElement;
      const t = performance.now();
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      await new Promise<void>((r) => {
        const check = () => (document.querySelector(".code-view[data-path$='/big.ts'] .code-line") ? r() : requestAnimationFrame(check));
        check();
      });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now() - t;
    });
    // keys in the search field while the highlighter works through the file
    const delays = await keyDelays(page, "input[aria-label='Search files']");
    const stillHighlighting = (await page.locator(".code-view[data-path$='/big.ts']").getAttribute("data-highlighted")) !== "done";
    await search.fill("");
    const scroll = (await page.evaluate(`(${SCROLL})(".code-view[data-path$='/big.ts']")`)) as { fps: number; frames: number };

    // the baseline: the same text as one <pre>, with a field beside it
    const plain = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    await plain.goto(server.address);
    await plain.waitForSelector(".sb-row");
    const baseFirst = await plain.evaluate(async (body) => {
      document.body.innerHTML = "";
      const field = document.createElement("input");
      field.id = "plain-field";
      const pre = document.createElement("pre");
      pre.id = "plain";
      pre.style.cssText = "position:fixed;top:40px;left:0;right:0;bottom:0;overflow:auto;margin:0;font:12px monospace";
      document.body.append(field, pre);
      const t = performance.now();
      pre.textContent = body;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now() - t;
    }, text);
    const baseDelays = await keyDelays(plain, "#plain-field");
    const baseScroll = (await plain.evaluate(`(${SCROLL})("#plain")`)) as { fps: number; frames: number };

    const f = (n: number) => n.toFixed(1);
    report(`lines: ${LINES} (${(text.length / 1048576).toFixed(2)} MiB)`);
    report(`first paint: files view ${f(firstPaint)} ms; plain pre ${f(baseFirst)} ms`);
    report(
      `scrolling top to bottom: files view ${f(scroll.fps)} fps (${scroll.frames} frames); plain pre ${f(baseScroll.fps)} fps (${baseScroll.frames} frames)`,
    );
    report(
      `key to paint in a field (${KEYS} keys): files view ${f(median(delays))} ms median, ${f(Math.max(...delays))} ms worst` +
        ` (highlighting ${stillHighlighting ? "still running" : "already done"}); plain pre ${f(median(baseDelays))} ms median, ${f(Math.max(...baseDelays))} ms worst`,
    );
    expect(delays.length).toBe(KEYS);
  } finally {
    await browser.close();
    await server.stop();
    removeHome(seeded.home);
  }
}, 1_800_000);
