// The Diff tab on a change of 10,000 lines (5,000 removed, 5,000 added, in
// one file under 1 MiB a side), beside a plain <pre> of both texts in the
// same run: the time to first paint, frames per second while scrolling in
// split and unified style, and the delay of a click on another file while
// the highlighter still works.
// Run by scripts/bench (web_diff), not by the tests.
import { appendFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, it } from "vitest";
import type { Page } from "playwright-core";

import { openBrowser, removeHome, startServer } from "../e2e/harness";
import { fakeClaudeEnv, git, seedHome, startFakeSession } from "../e2e/list_seed";

const HALF = Number(process.env.NOLM_BENCH_LINES ?? 5_000);
const OUT = process.env.NOLM_BENCH_OUT ?? "/tmp/nolm-bench-diff.txt";
const ID = "0190f0c0-0000-7000-8000-0000000000d1";

function report(line: string) {
  console.log(line);
  appendFileSync(OUT, line + "\n");
}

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

// A click to the next painted frame that shows what it asked for.
async function clickToPaint(page: Page, click: string, shown: string): Promise<number> {
  return page.evaluate(
    async ({ click, shown }) => {
      const t = performance.now();
      (document.querySelector(click) as HTMLElement).click();
      await new Promise<void>((r) => {
        const check = () => (document.querySelector(shown) ? r() : requestAnimationFrame(check));
        check();
      });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now() - t;
    },
    { click, shown },
  );
}

async function setStyle(page: Page, label: "Split view" | "Unified view", style: string) {
  await page.getByRole("button", { name: label }).click();
  await page.waitForSelector(`.changes-side .diff-view[data-style='${style}']`);
}

it("measures the Diff tab beside a plain pre", async () => {
  const seeded = seedHome();
  const old = Array.from({ length: HALF }, (_, i) => `export const before${i} = "${String(i).padStart(6, "0")}"; // old ${i % 100}`).join("\n") + "\n";
  const fresh = Array.from({ length: HALF }, (_, i) => `export const after${i} = ${i} * 2; // new ${i % 100}`).join("\n") + "\n";
  writeFileSync(join(seeded.repo, "big.ts"), old);
  writeFileSync(join(seeded.repo, "small.ts"), "export const small = 1;\n");
  git(seeded.repo, "add", ".");
  git(seeded.repo, "commit", "-q", "-m", "big");
  writeFileSync(join(seeded.repo, "big.ts"), fresh);
  writeFileSync(join(seeded.repo, "small.ts"), "export const small = 2;\n");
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
    await page.getByRole("menuitem", { name: "Diff" }).click();
    await page.waitForSelector(".changes-list .change-file[data-path='small.ts']", { timeout: 60_000 });
    await page.locator(".changes-list .change-file[data-path='small.ts']").click();
    await page.waitForSelector(".file-diff[data-path='small.ts'] .diff-row");
    await setStyle(page, "Split view", "split");

    // first paint: a click on the big file to its first rows drawn (texts read anew)
    const firstPaint = await clickToPaint(page, ".changes-list .change-file[data-path='big.ts']", ".file-diff[data-path='big.ts'] .diff-row");
    // while its tokens still arrive, a click on the other file
    const stillHighlighting = (await page.locator(".file-diff[data-path='big.ts'] .diff-view").getAttribute("data-highlighted")) !== "done";
    const switchDelay = await clickToPaint(page, ".changes-list .change-file[data-path='small.ts']", ".file-diff[data-path='small.ts'] .diff-row");
    await page.locator(".changes-list .change-file[data-path='big.ts']").click();
    await page.waitForSelector(".file-diff[data-path='big.ts'] .diff-row");
    const split = (await page.evaluate(`(${SCROLL})(".changes-side .diff-view")`)) as { fps: number; frames: number };
    await setStyle(page, "Unified view", "unified");
    const unified = (await page.evaluate(`(${SCROLL})(".changes-side .diff-view")`)) as { fps: number; frames: number };

    // the baseline: both texts as one <pre>
    const plain = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    await plain.goto(server.address);
    await plain.waitForSelector(".sb-row");
    const baseFirst = await plain.evaluate(
      async (body) => {
        document.body.innerHTML = "";
        const pre = document.createElement("pre");
        pre.id = "plain";
        pre.style.cssText = "position:fixed;top:0;left:0;right:0;bottom:0;overflow:auto;margin:0;font:12px monospace";
        document.body.append(pre);
        const t = performance.now();
        pre.textContent = body;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return performance.now() - t;
      },
      old.replace(/^/gm, "-") + fresh.replace(/^/gm, "+"),
    );
    const baseScroll = (await plain.evaluate(`(${SCROLL})("#plain")`)) as { fps: number; frames: number };

    const f = (n: number) => n.toFixed(1);
    report(`change: ${HALF} lines removed, ${HALF} added (${(old.length / 1048576).toFixed(2)} MiB old, ${(fresh.length / 1048576).toFixed(2)} MiB new)`);
    report(`first paint: Diff tab ${f(firstPaint)} ms; plain pre ${f(baseFirst)} ms`);
    report(
      `scrolling top to bottom: split ${f(split.fps)} fps (${split.frames} frames), unified ${f(unified.fps)} fps (${unified.frames} frames); plain pre ${f(baseScroll.fps)} fps (${baseScroll.frames} frames)`,
    );
    report(`click on another file to its diff drawn: ${f(switchDelay)} ms (highlighting ${stillHighlighting ? "still running" : "already done"})`);
  } finally {
    await browser.close();
    await server.stop();
    removeHome(seeded.home);
  }
}, 1_800_000);
