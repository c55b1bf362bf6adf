// The Diff tab and the panel's Changes view against the real headless server
// and the fake Claude Code: a turn that modifies, adds, renames and writes a
// binary file; its commit on the session's branch; the history's pages; the
// authors' pictures from a loopback fake, and nothing asked of any other host.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { newHome, openBrowser, removeHome, startFakeSite, startServer, watchPage, type FakeSite, type Served } from "./harness";
import { fakeClaudeEnv, fakeSessionMessage, git, shootInBothModes, wsCall } from "./list_seed";

let browser: Browser;
let server: Served;
let pictures: FakeSite;
let home: string;
let worktree: string;
const id = "0190f0b0-0000-7000-8000-00000000cd01";
// One transparent pixel.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");

beforeAll(async () => {
  browser = await openBrowser();
  home = newHome();
  chmodSync(home, 0o700);
  const repo = join(home, "work", "app");
  mkdirSync(repo, { recursive: true });
  git(repo, "init", "-q", "-b", "main");
  writeFileSync(join(repo, "README.md"), "app\n");
  git(repo, "add", ".");
  git(repo, "commit", "-q", "-m", "root");
  writeFileSync(join(repo, "a.ts"), Array.from({ length: 30 }, (_, i) => `export const v${i} = ${i};`).join("\n") + "\n");
  writeFileSync(join(repo, "old.txt"), "a file that moves somewhere else, whole and unchanged\n".repeat(4));
  git(repo, "add", ".");
  git(repo, "commit", "-q", "-m", "files");
  // 54 commits in the worktree's history with the agent's: a full page, then four.
  for (let n = 0; n < 51; n++) git(repo, "commit", "-q", "--allow-empty", "-m", `step ${n}`);
  worktree = join(repo, ".claude", "worktrees", "diffs");
  git(repo, "worktree", "add", "-q", "-b", "worktree-diffs", worktree);
  writeFileSync(join(home, "projects.json"), JSON.stringify([{ path: repo, name: "app", space: null, lastSelected: new Date().toISOString() }]), {
    mode: 0o600,
  });
  pictures = await startFakeSite((path, res) => {
    if (path.startsWith("/u/12345")) {
      res.setHeader("Content-Type", "image/png");
      res.end(PNG);
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  server = await startServer({
    home,
    env: { ...fakeClaudeEnv(), NOLM_OUTSIDE_HOSTS: `githubAvatars=${pictures.url},gravatar=${pictures.url},github=${pictures.url}` },
  });
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  await pictures?.close();
  if (home) removeHome(home);
});

async function open(dark = false): Promise<{ page: Page; errors: string[]; outside: string[] }> {
  const context = await browser.newContext({ viewport: { width: 1400, height: 860 }, colorScheme: dark ? "dark" : "light" });
  const page = await context.newPage();
  const { errors } = watchPage(page);
  const outside: string[] = [];
  page.on("request", (r) => {
    const url = r.url();
    if (!/^(http|ws):\/\/127\.0\.0\.1[:/]/.test(url) && !url.startsWith("data:") && !url.startsWith("blob:")) outside.push(url);
  });
  await page.goto(server.address);
  await page.waitForSelector(".frame[data-connection=open]");
  return { page, errors, outside };
}

const send = async (page: Page, prompt: string, fresh: boolean) => {
  const sent = await wsCall(page, server.port, server.token, "send_msg", fakeSessionMessage(id, prompt, worktree, fresh));
  expect(sent.ok, JSON.stringify(sent)).toBeTruthy();
};

async function openSession(page: Page) {
  await page.click(`.sb-row[data-session="${id}"]`);
  await page.waitForSelector(`.session-page[data-selected="${id}"]`);
}

// The Diff tab, from the strip when it is there, else from "Add a tab".
async function openDiff(page: Page) {
  await openSession(page);
  const tab = page.locator('.tab[data-tab="changes"]');
  if (await tab.count()) await tab.click();
  else {
    await page.getByRole("button", { name: "Add a tab" }).click();
    await page.getByRole("menuitem", { name: "Diff" }).click();
  }
  await page.waitForSelector(".changes-view");
}

const rowText = (page: Page, path: string) => page.locator(`.changes-list .change-file[data-path='${path}']`).innerText();
const selectedTab = (page: Page) => page.locator(".changes-tabs [aria-selected='true']").getAttribute("data-changes-tab");

describe("the changes view", () => {
  it("shows a turn's uncommitted files, their diffs in both styles, and the panel's latest changes", async () => {
    const { page, errors, outside } = await open();
    await send(
      page,
      "run printf 'export const added = 1;\\n' >> a.ts && printf 'fresh\\n' > added.ts && git mv old.txt moved.txt && printf 'x\\000y\\001' > blob.bin",
      true,
    );
    await page.waitForSelector(`.sb-row[data-session="${id}"]`);
    await openSession(page);
    await page.waitForSelector(".tl-text:has-text('ran:'), .tl-final:has-text('ran:')", { timeout: 30_000 });

    await openDiff(page);
    await page.waitForSelector(".changes-tabs [data-changes-tab='uncommitted'][aria-selected='true'] .changes-badge:text-is('4')", { timeout: 20_000 });
    expect(await page.locator(".changes-list .change-file").count()).toBe(4);
    expect(await rowText(page, "a.ts")).toContain("+1");
    expect(await rowText(page, "moved.txt")).toContain("← old.txt");
    expect(await rowText(page, "blob.bin")).toContain("binary");
    expect(await page.locator(".changes-list .change-file[data-path='added.ts'] .file-icon").count()).toBe(1);

    // the binary file has no diff; a text file's diff follows the stored style
    await page.locator(".changes-list .change-file[data-path='blob.bin']").click();
    await page.waitForSelector(".changes-side .changes-note:text-is('Not UTF-8 text — no diff to show.')");
    await page.locator(".changes-list .change-file[data-path='a.ts']").click();
    await page.waitForSelector(".changes-side .diff-view[data-style='split']");
    await page.waitForSelector(".diff-cell[data-mark='+'] .diff-text:has-text('export const added = 1;')");
    await shootInBothModes(page, "diff-split");
    await page.getByRole("button", { name: "Unified view" }).click();
    await page.waitForSelector(".changes-side .diff-view[data-style='unified']");
    // a rename compares the old path's text with the new one's: nothing differs
    await page.locator(".changes-list .change-file[data-path='moved.txt']").click();
    await page.waitForSelector(".file-diff[data-path='moved.txt'] .diff-view");
    expect(await page.locator(".file-diff[data-path='moved.txt'] .diff-cell[data-mark]").count()).toBe(0);

    await page.reload();
    await page.waitForSelector(`.sb-row[data-session="${id}"]`);
    await openDiff(page);
    await page.locator(".changes-list .change-file[data-path='a.ts']").click();
    await page.waitForSelector(".changes-side .diff-view[data-style='unified']", { timeout: 20_000 });

    // the panel: its header, an inline diff, and a binary row that cannot open
    await page.getByRole("button", { name: "Toggle panel" }).click();
    await page.locator("[data-panel-tab='changes']").click();
    await page.waitForSelector(".panel-changes-title:text-is('Latest changes')", { timeout: 20_000 });
    expect(await page.locator(".panel-changes-count").textContent()).toBe("4 files");
    // one line added to a.ts, one new file; nothing removed, so no minus count
    expect(await page.locator(".panel-changes-head .change-counts").innerText()).toBe("+2");
    expect(await page.locator(".panel-change[data-path='blob.bin'] button").isDisabled()).toBe(true);
    await page.locator(".panel-change[data-path='a.ts'] button").click();
    await page.waitForSelector(".panel-change[data-path='a.ts'] .diff-view[data-style='unified'] .diff-cell[data-mark='+']");
    await shootInBothModes(page, "changes-panel");

    expect(outside).toEqual([]);
    expect(errors.filter((e) => !e.includes("404"))).toEqual([]);
    await page.context().close();
  });

  it("opens on Branch once the work is committed, pages the history and keeps each tab's choice", async () => {
    const { page, errors, outside } = await open();
    await openSession(page);
    await send(
      page,
      "run git add -A && git -c user.name=Octo -c user.email=12345+octo@users.noreply.github.com commit -q -m 'Agent work' -m 'Why it was done.'",
      false,
    );
    // both turns' replies are in the timeline
    await page.waitForFunction(
      () => [...document.querySelectorAll(".tl-text, .tl-final")].filter((e) => e.textContent?.includes("ran:")).length >= 2,
      undefined,
      {
        timeout: 30_000,
      },
    );
    await openDiff(page);
    await page.waitForFunction(() => document.querySelector(".changes-tabs [aria-selected='true']")?.getAttribute("data-changes-tab") === "branch", undefined, {
      timeout: 20_000,
    });
    const row = page.locator(".commit-row", { hasText: "Agent work" });
    expect(await row.getAttribute("aria-expanded")).toBe("true");
    expect(await row.locator(".commit-author").textContent()).toBe("Octo");
    // the picture came from the fake avatar host
    await page.waitForFunction(() => {
      const img = document.querySelector<HTMLImageElement>(".commit-row .author-picture img");
      return !!img && img.complete && img.naturalWidth > 0;
    });
    expect(pictures.requests.some((r) => r.startsWith("/u/12345?s=48"))).toBe(true);
    expect(await page.locator(".commit-head .commit-sha").textContent()).toHaveLength(7);
    expect(await page.locator(".commit-head .commit-body").textContent()).toContain("Why it was done.");
    await page.locator(".commit-item .change-file[data-path='added.ts']").click();
    await page.waitForSelector(".file-diff[data-path='added.ts'] .diff-cell[data-mark='+']");

    // History: a full page offers more; the next page removes the button
    await page.locator("[data-changes-tab='history']").click();
    await page.waitForSelector(".changes-side .changes-note:text-is('Open a commit to see what it changed.')");
    await page.waitForSelector(".changes-more");
    expect(await page.locator(".commit-row").count()).toBe(50);
    await page.locator(".changes-more").click();
    // root, files, 51 steps and the agent's commit
    await page.waitForFunction(() => document.querySelectorAll(".commit-row").length === 54);
    expect(await page.locator(".changes-more").count()).toBe(0);
    // the root commit lists its files against the empty tree; a second click closes it
    const root = page.locator(".commit-row", { hasText: "root" });
    await root.click();
    await page.waitForSelector(".commit-item .change-file[data-path='README.md']");
    await root.click();
    await page.waitForFunction(() => document.querySelectorAll(".commit-item .change-file").length === 0);
    // History's chosen file outlives closing and opening its commits
    const files = page.locator(".commit-row", { hasText: "files" });
    await files.click();
    await page.locator(".commit-item .change-file[data-path='old.txt']").click();
    await page.waitForSelector(".file-diff[data-path='old.txt']");
    await files.click();
    await page.waitForFunction(() => document.querySelectorAll(".commit-item .change-file").length === 0);
    await files.click();
    await page.waitForSelector(".commit-item .change-file[data-path='a.ts']");
    await page.waitForSelector(".file-diff[data-path='old.txt']");

    // back on Branch: its commit and file are as left
    await page.locator("[data-changes-tab='branch']").click();
    await page.waitForSelector(".file-diff[data-path='added.ts']");
    expect(await selectedTab(page)).toBe("branch");
    // the shortcuts step tabs without wrapping
    await page.locator(".changes-tabs").click({ position: { x: 2, y: 2 } });
    await page.keyboard.press("Control+Shift+ArrowLeft");
    await page.waitForFunction(() => document.querySelector(".changes-tabs [aria-selected='true']")?.getAttribute("data-changes-tab") === "uncommitted");
    await page.waitForSelector(".changes-list .changes-note:text-is('No uncommitted changes.')");
    await page.keyboard.press("Control+Shift+ArrowLeft");
    expect(await selectedTab(page)).toBe("uncommitted");

    expect(outside).toEqual([]);
    expect(errors.filter((e) => !e.includes("404"))).toEqual([]);
    await page.context().close();
  });
  it("keeps each side of a split diff in its own half, tints removed lines and marks the chosen file", async () => {
    const { page, errors } = await open();
    await openSession(page);
    // a long line committed, then made short again: the long one is on the old side
    const long = "x".repeat(400);
    await send(
      page,
      `run sed -i 's/^export const v1 = 1;$/export const v1 = "${long}";/' a.ts && git -c user.name=Octo -c user.email=o@example.com commit -qam long && sed -i 's/^export const v1 = "x*";$/export const v1 = 2;/' a.ts`,
      false,
    );
    await page.waitForFunction(
      () => [...document.querySelectorAll(".tl-text, .tl-final")].filter((e) => e.textContent?.includes("ran:")).length >= 3,
      undefined,
      {
        timeout: 30_000,
      },
    );
    await openDiff(page);
    await page.locator("[data-changes-tab='uncommitted']").click();
    await page.locator(".changes-list .change-file[data-path='a.ts']").click();
    await page.getByRole("button", { name: "Split view" }).click();
    await page.waitForSelector(".changes-side .diff-view[data-style='split'] .diff-cell[data-mark='-'] .diff-text:has-text('xxxx')");
    // off the file row, so its highlight is not the hover's
    await page.mouse.move(1, 400);
    const seen = await page.evaluate(() => {
      const removed = [...document.querySelectorAll<HTMLElement>(".diff-cell[data-mark='-']")].find((c) => c.textContent?.includes("xxxx"))!;
      const added = [...document.querySelectorAll<HTMLElement>(".diff-cell[data-mark='+']")].find((c) => c.textContent?.includes("v1 = 2;"))!;
      const view = document.querySelector<HTMLElement>(".changes-side .diff-view")!.getBoundingClientRect();
      const text = removed.querySelector<HTMLElement>(".diff-text")!;
      // how far right the old text can be seen: its own edge cut by every box that clips it
      let shownTo = text.getBoundingClientRect().right;
      for (let e = text.parentElement; e; e = e.parentElement) {
        if (getComputedStyle(e).overflowX !== "visible") shownTo = Math.min(shownTo, e.getBoundingClientRect().right);
      }
      const tint = (e: Element) => getComputedStyle(e).backgroundColor;
      const chosen = document.querySelector(".changes-list .change-file[aria-current]")!;
      return {
        longerThanTheView: text.getBoundingClientRect().width > view.width,
        oldTextShownPast: shownTo - added.getBoundingClientRect().left,
        removedTint: tint(removed),
        addedTint: tint(added),
        chosenTint: tint(chosen),
      };
    });
    expect(seen.longerThanTheView).toBe(true);
    expect(seen.oldTextShownPast).toBeLessThanOrEqual(0);
    expect(seen.removedTint).not.toBe("rgba(0, 0, 0, 0)");
    expect(seen.removedTint).not.toBe(seen.addedTint);
    expect(seen.chosenTint).not.toBe("rgba(0, 0, 0, 0)");
    // the old side scrolls sideways alone
    const scrolled = await page.evaluate(() => {
      const [oldSide, newSide] = [...document.querySelectorAll<HTMLElement>(".changes-side .diff-view [data-side]")];
      oldSide.scrollLeft = 300;
      return { old: oldSide.scrollLeft, new: newSide.scrollLeft };
    });
    expect(scrolled).toEqual({ old: 300, new: 0 });
    await page.evaluate(() => {
      document.querySelector<HTMLElement>(".changes-side .diff-view [data-side='old']")!.scrollLeft = 0;
    });
    await shootInBothModes(page, "diff-split-long");
    // blocks of changes are 6 px apart, in each half
    const gaps = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>(".changes-side .diff-gap")].map((g) => [g.offsetHeight, g.parentElement!.offsetHeight]),
    );
    expect(gaps.length).toBeGreaterThan(0);
    expect(gaps).toEqual(gaps.map(() => [6, 6]));

    // a file written while the Diff tab is hidden is listed when it shows again
    await page.click('.tab[data-tab="chat"]');
    await send(page, "run printf 'later\\n' > later.ts", false);
    await page.waitForFunction(
      () => [...document.querySelectorAll(".tl-text, .tl-final")].filter((e) => e.textContent?.includes("ran:")).length >= 4,
      undefined,
      { timeout: 30_000 },
    );
    await openDiff(page);
    await page.waitForSelector(".changes-list .change-file[data-path='later.ts']", { timeout: 20_000 });
    expect(errors.filter((e) => !e.includes("404"))).toEqual([]);
    await page.context().close();
  });
});
