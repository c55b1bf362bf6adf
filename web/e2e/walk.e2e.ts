// A user's walk through the page at two window sizes against the real
// headless server: the keyboard never falls to the page's body when
// something closes, a bot's chat tab carries the bot's name, every tab keeps
// its × in view beside "+", the Branch tab says once that it has no commits,
// and all the while the page logs no error, fails no request and asks
// nothing of any host but its own.
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";

import { newHome, openBrowser, removeHome, repoRoot, startServer, type Served } from "./harness";
import { fakeClaudeEnv, sessionItem, shotsDir } from "./list_seed";
import { execFileSync } from "node:child_process";

const TASK = "0190f0a0-0000-7000-8000-00000000a001";
const CHAT = "0190f0a0-0000-7000-8000-00000000b001";
const version = (JSON.parse(readFileSync(join(repoRoot, "web/package.json"), "utf8")) as { version: string }).version;

let browser: Browser;
let server: Served;
let home: string;

function git(cwd: string, ...args: string[]) {
  const who = { GIT_AUTHOR_NAME: "Ann Lee", GIT_AUTHOR_EMAIL: "ann@example.com", GIT_COMMITTER_NAME: "Ann Lee", GIT_COMMITTER_EMAIL: "ann@example.com" };
  execFileSync("git", args, { cwd, stdio: "ignore", env: { ...process.env, ...who } });
}

beforeAll(async () => {
  home = newHome();
  chmodSync(home, 0o700);
  // A project on a branch with no commits of its own, its history by an
  // author with an ordinary address.
  const repo = join(home, "work", "app");
  mkdirSync(repo, { recursive: true });
  git(repo, "init", "-q", "-b", "main");
  for (const n of [1, 2]) {
    writeFileSync(join(repo, `step${n}.txt`), `${n}\n`);
    git(repo, "add", ".");
    git(repo, "commit", "-q", "-m", `step ${n}`);
  }
  git(repo, "checkout", "-q", "-b", "feature");
  const data = join(home, "data");
  const bot = join(data, "bots", "0190f0a0-bbbb-7000-8000-000000000001");
  mkdirSync(bot, { recursive: true, mode: 0o700 });
  writeFileSync(join(data, "bots", ".nolm-bot-made"), "");
  writeFileSync(
    join(data, "bots.json"),
    JSON.stringify([{ id: "0190f0a0-bbbb-7000-8000-000000000001", name: "Ada", path: bot, order: 0, created: "2026-01-02T03:04:05.678+00:00" }]),
  );
  mkdirSync(join(data, "sessions"), { recursive: true, mode: 0o700 });
  writeFileSync(
    join(data, "sessions", "index.json"),
    JSON.stringify([
      // a chat's title is its first prompt, its folder named by the bot's id
      sessionItem(CHAT, bot, { title: "Call me Ann" }),
      sessionItem(TASK, repo, { title: "Fix the login page", branch: "feature" }),
    ]),
  );
  writeFileSync(join(data, "projects.json"), JSON.stringify([{ path: repo, name: "app", space: null, lastSelected: new Date().toISOString() }]));
  server = await startServer({ home: data, env: fakeClaudeEnv() });
  browser = await openBrowser(undefined, { fresh: true });
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (home) removeHome(home);
});

interface Watched {
  errors: string[];
  failed: string[];
  outside: string[];
}

// Past the onboarding, not signed in and not skipped: the sign-in screen
// comes first.
async function open(size: { width: number; height: number }): Promise<{ context: BrowserContext; page: Page; watched: Watched }> {
  const context = await browser.newContext({ viewport: size });
  await context.addInitScript(
    `if (!localStorage.getItem("nolm.onboarded")) { localStorage.setItem("nolm.onboarded", "1"); localStorage.setItem("ulo.changelogSeen", ${JSON.stringify(JSON.stringify(version))}); }`,
  );
  const page = await context.newPage();
  const watched: Watched = { errors: [], failed: [], outside: [] };
  const own = `http://127.0.0.1:${server.port}`;
  page.on("console", (m) => {
    if (m.type() === "error" || m.text().includes("unknown command")) watched.errors.push(`${m.type()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => watched.errors.push(String(e)));
  page.on("requestfailed", (r) => watched.failed.push(`${r.url()} ${r.failure()?.errorText ?? ""}`));
  page.on("response", (r) => {
    if (r.status() >= 400) watched.failed.push(`${r.status()} ${r.url()}`);
  });
  page.on("request", (r) => {
    const url = r.url();
    if (!url.startsWith(own) && !url.startsWith("data:") && !url.startsWith("blob:") && !url.startsWith("ws://127.0.0.1")) watched.outside.push(url);
  });
  await page.goto(server.address);
  return { context, page, watched };
}

const focusOn = (page: Page, selector: string) =>
  page
    .waitForFunction((s) => document.activeElement?.matches(s) === true, selector, { timeout: 20_000 })
    .catch(async () => {
      const held = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120) ?? "nothing");
      throw new Error(`the focus is not on ${selector} but on ${held}`);
    });

const COMPOSER = ".composer textarea.cmp-field";

describe.each([
  { width: 1280, height: 800 },
  { width: 900, height: 600 },
])("the page at $width×$height", (size) => {
  let context: BrowserContext;
  let page: Page;
  let watched: Watched;
  const shoot = (name: string) => page.screenshot({ path: join(shotsDir(), `walk-${size.width}-${name}.png`) });

  beforeAll(async () => {
    ({ context, page, watched } = await open(size));
  });
  afterAll(async () => {
    await context?.close();
  });

  it("hands the keyboard to the composer when the sign-in screen is skipped", async () => {
    await page.waitForSelector('[data-screen="sign-in"] button:text("Skip for now")');
    // the first bot's chat opens by itself under the screen: no composer
    // mounts after the skip
    await page.waitForSelector(`.bot-chat-page[data-selected="${CHAT}"] ${COMPOSER}`);
    await shoot("sign-in");
    await page.click('[data-screen="sign-in"] button:text("Skip for now")');
    await page.waitForSelector('[data-screen="sign-in"]', { state: "detached" });
    await focusOn(page, COMPOSER);
  });

  it("names the bot's chat tab by its bot, not by its folder and first prompt", async () => {
    await page.waitForSelector(".st-title-text:text-is('Ada')");
    expect(await page.getAttribute('.tab[data-tab="chat"]', "title")).toBe("Ada");
    await shoot("bot-chat");
  });

  it("gives the focus back when the search, the settings and the attach dialog close, and New Task focuses the composer", async () => {
    await page.click(".sb-new:text('New Task')");
    await focusOn(page, COMPOSER);

    await page.click(".sb-toggle:text('Search')");
    await focusOn(page, "input.sb-search");
    await page.keyboard.press("Escape");
    await page.waitForSelector("input.sb-search", { state: "detached" });
    await focusOn(page, ".sb-toggle");

    await page.click('button[aria-label="Settings"]');
    await page.waitForSelector(".settings-page");
    await page.click(".st-back");
    await page.waitForSelector(".settings-page", { state: "detached" });
    await focusOn(page, 'button[aria-label="Settings"]');

    // the dialog holds the keyboard, whatever its list area shows, so
    // Escape closes it; the focus goes back to the project picker
    await page.click(".cmp-project button");
    await page.getByRole("menuitem", { name: "Attach project…" }).click();
    await page.waitForSelector(".cmp-attach");
    await page.waitForFunction(() => document.querySelector(".cmp-attach")?.contains(document.activeElement) === true);
    await shoot("attach");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".cmp-attach", { state: "detached" });
    await focusOn(page, ".cmp-project button");
  });

  it("shows the dictation tooltip without empty brackets where no key is bound", async () => {
    // a browser has no desktop shell, so dictation has no shortcut here
    expect(await page.getAttribute('button[aria-label="Dictate"]', "title")).toBe("Dictate");
  });

  // At 900 pixels the title strip's lead reaches the sidebar's edge, so two
  // browser tabs fit beside the title; past that the strip scrolls.
  const browserTabs = size.width >= 1280 ? 4 : 2;
  it(`keeps every tab's × in view beside + with the Diff, Files and ${browserTabs} browser tabs open`, async () => {
    await page.click(`.sb-row[data-session="${TASK}"]`);
    await page.waitForSelector(".st-title-text:text-is('app / Fix the login page')");
    for (const view of ["Diff", "Files"]) {
      await page.click("button.tab-add");
      await page.click(`.tab-add-menu button:text-is("${view}")`);
    }
    for (let n = 1; n <= browserTabs; n++) {
      await page.click("button.tab-add");
      await page.waitForFunction((count) => document.querySelectorAll('.tab[data-tab^="blank:"]').length === count, n);
    }
    await shoot("tabs");
    const layout = await page.evaluate(() => {
      const box = (e: Element | null) => e!.getBoundingClientRect();
      const strip = document.querySelector(".tab-strip")!;
      return {
        strip: { left: box(strip).left, right: box(strip).right, hidden: strip.scrollWidth - strip.clientWidth },
        add: box(document.querySelector(".tab-add")).left,
        closes: [...strip.querySelectorAll(".tab-close")].map((c) => ({ left: box(c).left, right: box(c).right })),
      };
    });
    expect(layout.strip.hidden).toBeLessThanOrEqual(1);
    for (const close of layout.closes) {
      expect(close.left).toBeGreaterThanOrEqual(layout.strip.left);
      expect(close.right).toBeLessThanOrEqual(Math.min(layout.strip.right, layout.add));
    }
  });

  it("says in the list and on the right side that the branch has no commits of its own, and draws History's authors by their initial", async () => {
    await page.click('.tab[data-tab="changes"]');
    await page.click("[data-changes-tab='branch']");
    await page.waitForSelector(".changes-list .changes-note:text-is('This branch has no commits of its own yet.')");
    await page.waitForSelector(".changes-side .changes-note:text-is('This branch has no commits of its own yet.')");
    await shoot("branch");
    await page.click("[data-changes-tab='history']");
    await page.waitForSelector(".commit-row .author-letter");
    expect(await page.locator(".commit-row .author-letter").allTextContents()).toEqual(["A", "A"]);
    expect(await page.$(".commit-row .author-picture img")).toBeNull();
    await shoot("history");
  });

  it("logged no error, failed no request and asked no outside host on the way", () => {
    expect(watched.errors).toEqual([]);
    expect(watched.failed).toEqual([]);
    expect(watched.outside).toEqual([]);
  });
});
