// The page in a small window (760×560) against the real headless server:
// in every view no control is cut off past the window's edge or by a box
// that clips without scrolling, and the page never scrolls sideways. Along
// the way: a long title leaves the branch chip in view, the composer's send
// button keeps its row, the split diff stays readable, a bot's empty lists
// say so, and a folder that cannot be listed says why until it can.
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";

import { fitsWindow } from "./edges";
import { newHome, openBrowser, removeHome, repoRoot, startServer, type Served } from "./harness";
import { fakeClaudeEnv, sessionItem, shotsDir } from "./list_seed";

const TASK = "0190f0a0-0000-7000-8000-00000000c001";
const LOST = "0190f0a0-0000-7000-8000-00000000c002";
const CHAT = "0190f0a0-0000-7000-8000-00000000c003";
const BOT = "0190f0a0-bbbb-7000-8000-00000000c001";
const TITLE = `Make the sign-in page remember ${"the last account that was used on this machine, ".repeat(4)}and say so`.slice(0, 200);
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const version = (JSON.parse(readFileSync(join(repoRoot, "web/package.json"), "utf8")) as { version: string }).version;

let browser: Browser;
let server: Served;
let home: string;
let lostFolder: string;
let context: BrowserContext;
let page: Page;
const errors: string[] = [];
const failed: string[] = [];

function git(cwd: string, ...args: string[]) {
  const who = { GIT_AUTHOR_NAME: "Ann Lee", GIT_AUTHOR_EMAIL: "ann@example.com", GIT_COMMITTER_NAME: "Ann Lee", GIT_COMMITTER_EMAIL: "ann@example.com" };
  execFileSync("git", args, { cwd, stdio: "ignore", env: { ...process.env, ...who } });
}

const shoot = (name: string) => page.screenshot({ path: join(shotsDir(), `narrow-${name}.png`) });

const fits = (view: string) => fitsWindow(page, view);

beforeAll(async () => {
  home = newHome();
  chmodSync(home, 0o700);
  const repo = join(home, "work", "app");
  mkdirSync(repo, { recursive: true });
  git(repo, "init", "-q", "-b", "main");
  writeFileSync(join(repo, "login.ts"), Array.from({ length: 30 }, (_, i) => `export const line${i} = "${"a".repeat(50)}";\n`).join(""));
  writeFileSync(join(repo, "README.md"), "# App\n\n![The logo](logo.png)\n");
  writeFileSync(join(repo, "logo.png"), Buffer.from(PNG, "base64"));
  git(repo, "add", ".");
  git(repo, "commit", "-q", "-m", "first");
  git(repo, "checkout", "-q", "-b", "feature-remember-the-account");
  // unsaved work for the Diff
  writeFileSync(join(repo, "login.ts"), Array.from({ length: 30 }, (_, i) => `export const line${i} = "${i % 3 ? "a" : "b".repeat(60)}";\n`).join(""));
  // a folder that goes away while the server runs and comes back later
  lostFolder = join(repo, "later");
  mkdirSync(lostFolder);
  const data = join(home, "data");
  const bot = join(data, "bots", BOT);
  mkdirSync(bot, { recursive: true, mode: 0o700 });
  writeFileSync(join(data, "bots", ".nolm-bot-made"), "");
  writeFileSync(join(data, "bots.json"), JSON.stringify([{ id: BOT, name: "Ada", path: bot, order: 0, created: "2026-01-02T03:04:05.678+00:00" }]));
  mkdirSync(join(data, "sessions"), { recursive: true, mode: 0o700 });
  writeFileSync(
    join(data, "sessions", "index.json"),
    JSON.stringify([
      sessionItem(CHAT, bot, { title: "Hello" }),
      sessionItem(TASK, repo, { title: TITLE, branch: "feature-remember-the-account" }),
      sessionItem(LOST, lostFolder, { title: "Work in a folder made later", projectPath: repo }),
    ]),
  );
  writeFileSync(join(data, "projects.json"), JSON.stringify([{ path: repo, name: "app", space: null, lastSelected: new Date().toISOString() }]));
  server = await startServer({ home: data, env: fakeClaudeEnv() });
  browser = await openBrowser(undefined, { fresh: true });
  context = await browser.newContext({ viewport: { width: 760, height: 560 } });
  await context.addInitScript(
    `if (!localStorage.getItem("nolm.onboarded")) { localStorage.setItem("nolm.onboarded", "1"); localStorage.setItem("ulo.changelogSeen", ${JSON.stringify(JSON.stringify(version))}); }`,
  );
  page = await context.newPage();
  page.on("console", (m) => {
    if (m.type() === "error" || m.text().includes("unknown command")) errors.push(`${m.type()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("response", (r) => {
    if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`);
  });
  await page.goto(server.address);
  await page.click('[data-screen="sign-in"] button:text("Skip for now")');
  await page.waitForSelector('[data-screen="sign-in"]', { state: "detached" });
});

afterAll(async () => {
  await context?.close();
  await browser?.close();
  await server?.stop();
  if (home) removeHome(home);
});

describe("the page at 760×560", () => {
  it("keeps a long title's branch chip and the composer's send button in view", async () => {
    await page.click(`.sb-row[data-session="${TASK}"]`);
    await page.waitForSelector(".st-branch");
    await page.waitForSelector(".composer .cmp-send");
    await shoot("task");
    await fits("the task");
    const layout = await page.evaluate(() => {
      const box = (s: string) => document.querySelector(s)!.getBoundingClientRect();
      return { strip: box(".tab-strip"), chip: box(".st-branch"), send: box(".cmp-send"), attach: box('.cmp-toolbar button[aria-label="Attach files"]') };
    });
    expect(layout.chip.right).toBeLessThanOrEqual(layout.strip.right);
    expect(layout.chip.left).toBeGreaterThanOrEqual(layout.strip.left);
    // on the attach button's row, not alone on one of its own
    expect(layout.send.top).toBeLessThan(layout.attach.bottom);
  });

  it("shows the Diff with its style switch in view and a split diff that stays readable", async () => {
    await page.click("button.tab-add");
    await page.click('.tab-add-menu button:text-is("Diff")');
    await page.waitForSelector(".file-diff[data-path='login.ts'] .diff-view");
    await page.click('.diff-style-switch button:text-is("Split view")');
    await page.waitForSelector(".file-diff .diff-split-panes");
    await shoot("diff");
    await fits("the Diff");
    const sides = await page.$$eval(".diff-split-panes .diff-side", (s) => s.map((e) => e.getBoundingClientRect().width));
    for (const width of sides) expect(width).toBeGreaterThanOrEqual(240);
    await page.click('.diff-style-switch button:text-is("Unified view")');
    await fits("the unified Diff");
  });

  it("shows the Files tab", async () => {
    await page.click("button.tab-add");
    await page.click('.tab-add-menu button:text-is("Files")');
    await page.waitForSelector(".file-row[data-path='login.ts']");
    await fits("the Files");
    // the list itself stays inside the window, not only its controls
    expect(await page.$eval(".files-list", (e) => e.getBoundingClientRect().right)).toBeLessThanOrEqual(760);
    // a README's picture shows without a failed request first
    await page.click(".file-row[data-path='README.md']");
    await page.waitForSelector(".md img.md-image[alt='The logo']");
    await fits("a README");
  });

  it("says why a folder cannot be listed, and lists it once it can", async () => {
    rmSync(lostFolder, { recursive: true });
    await page.click(`.sb-row[data-session="${LOST}"]`);
    await page.waitForSelector(`.st-title-text:has-text("Work in a folder made later")`);
    await page.click("button.tab-add");
    await page.click('.tab-add-menu button:text-is("Files")');
    await page.waitForSelector('.files-empty[role=alert]:has-text("Couldn\'t read the directory: ")');
    mkdirSync(lostFolder, { recursive: true });
    writeFileSync(join(lostFolder, "notes.md"), "# Notes\n");
    await page.waitForSelector(".file-row[data-path='notes.md']");
  });

  it("shows a new bot's chat and panel, its empty lists saying so", async () => {
    await page.click(`.sb-bot[data-bot="${BOT}"]`);
    await page.waitForSelector(`.bot-chat-page[data-selected="${CHAT}"]`);
    await page.click('[aria-label="Toggle panel"]');
    await page.click('[data-panel-tab="more"]');
    await page.waitForSelector(".bot-library .panel-empty:text-is('Nothing here yet. The links, files and documents the bot keeps for you show here.')");
    await page.waitForSelector(".bot-routines .panel-empty:text-is('No routines. Ask the bot to do something on a schedule and it shows here.')");
    await shoot("bot-panel");
    await fits("the bot's panel");
    for (const tab of await page.$$eval("[data-panel-tab]", (t) => t.map((e) => e.getAttribute("data-panel-tab")!))) {
      await page.click(`[data-panel-tab="${tab}"]`);
      await fits(`the bot's ${tab} panel`);
    }
    await page.click('[aria-label="Toggle panel"]');
  });

  it("shows a new task, the pull requests and the issues", async () => {
    await page.click(".sb-new:text('New Task')");
    await page.waitForSelector(".composer[data-new] .cmp-send");
    await fits("a new task");
    await page.getByRole("button", { name: "Pull requests", exact: true }).click();
    await page.waitForSelector(".pulls-view");
    await fits("the pull requests");
    await page.getByRole("button", { name: "Issues", exact: true }).click();
    await page.waitForSelector(".issues-view");
    await fits("the issues");
  });

  it("shows every settings tab", async () => {
    await page.click('button[aria-label="Settings"]');
    await page.waitForSelector(".settings-page");
    for (const tab of await page.$$eval(".settings-page .st-tab", (t) => t.map((e) => e.getAttribute("data-tab")!))) {
      await page.click(`.settings-page .st-tab[data-tab="${tab}"]`);
      await page.waitForSelector(`.st-content[data-tab="${tab}"]`);
      await fits(`the ${tab} settings`);
    }
    await shoot("settings");
    await page.click(".st-back");
  });

  it("logged no error and failed no request on the way", () => {
    expect(errors).toEqual([]);
    expect(failed).toEqual([]);
  });
});
