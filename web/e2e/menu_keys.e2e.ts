// Every kind of menu of the page by the keys alone, against the real server:
// opened from the keyboard it takes the focus at its checked item (else its
// first), the arrows, Home and End go round its own items, Escape closes it
// and gives the focus back to what opened it, and Tab leaves it closed.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { newHome, openBrowser, removeHome, repoRoot, startServer, type Served } from "./harness";
import { fakeClaudeEnv, git, sessionItem } from "./list_seed";
import { Log } from "../src/session/fixtures";
import { focusAt, menuState, walkItems } from "./menus";

const TASK = "0190f0a0-0000-7000-8000-00000000d001";
const CHAT = "0190f0a0-0000-7000-8000-00000000d002";
const BOT = "0190f0a0-bbbb-7000-8000-00000000d003";
const SPACES = ["One", "Two", "Three", "Four"];
const version = (JSON.parse(readFileSync(join(repoRoot, "web/package.json"), "utf8")) as { version: string }).version;

let browser: Browser;
let server: Served;
let home: string;
let page: Page;

beforeAll(async () => {
  home = newHome();
  const repo = join(home, "work", "app");
  mkdirSync(repo, { recursive: true });
  git(repo, "init", "-q", "-b", "main");
  writeFileSync(join(repo, "readme.txt"), "hello\n");
  git(repo, "add", ".");
  git(repo, "commit", "-q", "-m", "start");
  const data = join(home, "data");
  const bot = join(data, "bots", BOT);
  mkdirSync(bot, { recursive: true, mode: 0o700 });
  writeFileSync(join(data, "bots", ".nolm-bot-made"), "");
  writeFileSync(join(data, "bots.json"), JSON.stringify([{ id: BOT, name: "Ada", path: bot, order: 0, created: "2026-01-02T03:04:05.678+00:00" }]));
  const sessions = join(data, "sessions");
  mkdirSync(sessions, { recursive: true, mode: 0o700 });
  const recent = new Date(Date.now() - 60_000).toISOString();
  writeFileSync(
    join(sessions, "index.json"),
    JSON.stringify([sessionItem(CHAT, bot, { title: "Tables", modified: recent }), sessionItem(TASK, repo, { title: "Fix the login page", modified: recent })]),
  );
  // a reply with a table: its copy menu, and the reactions under it
  const chat = new Log(CHAT);
  chat.user("Show me a table");
  chat.text("| name | size |\n| --- | --- |\n| one | 1 |\n| two | 2 |");
  chat.done();
  writeFileSync(join(sessions, `${CHAT}.jsonl`), chat.lines(), { mode: 0o600 });
  writeFileSync(join(data, "projects.json"), JSON.stringify([{ path: repo, name: "app", space: null, lastSelected: recent }]));
  server = await startServer({ home: data, env: fakeClaudeEnv() });
  browser = await openBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(
    `if (!localStorage.getItem("nolm.onboarded")) { localStorage.setItem("nolm.onboarded", "1"); localStorage.setItem("nolm.signInSkipped", "1"); localStorage.setItem("ulo.changelogSeen", ${JSON.stringify(JSON.stringify(version))}); } localStorage.setItem("ulo.spaces", ${JSON.stringify(JSON.stringify(SPACES))});`,
  );
  page = await context.newPage();
  await page.goto(server.address);
  await page.waitForSelector(`.sb-row[data-session="${TASK}"]`);
  // the new task's composer takes the focus as it comes: only then is the
  // focus the test's to move
  await page.waitForFunction(() => document.activeElement?.matches(".composer textarea.cmp-field") === true);
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (home) removeHome(home);
});

const focusOn = (selector: string, why: string) =>
  page
    .waitForFunction((s) => document.activeElement?.matches(s) === true, selector, { timeout: 20_000 })
    .catch(async () => {
      throw new Error(`${why}: the focus is not on ${selector} but on ${(await menuState(page, { menu: "nothing" })).focus}`);
    });

interface Case {
  name: string;
  // Brings the page to where the opener shows.
  reach: () => Promise<void>;
  opener: string;
  // The key that opens the menu from its opener.
  open: string;
  menu: string;
  // Puts back what the case opened around its menu.
  after?: () => Promise<void>;
}

const botChat = async () => {
  if (await page.isVisible(".md-table-box")) return;
  await page.click(`.sb-bot[data-bot="${BOT}"]`);
  await page.waitForSelector(".md-table-box");
};
const rowMenu = ".sb-menu[data-status]";

describe("the menus walked by the keys", () => {
  it.each<Case>([
    {
      name: "a task row's menu (Shift+F10)",
      reach: async () => {},
      opener: `.sb-row[data-session="${TASK}"]`,
      open: "Shift+F10",
      menu: rowMenu,
    },
    {
      name: "the row menu's Fork choices",
      reach: async () => {
        await page.focus(`.sb-row[data-session="${TASK}"]`);
        await page.keyboard.press("Shift+F10");
        await page.waitForSelector(rowMenu);
      },
      opener: `${rowMenu} .sb-sub > [role="menuitem"]`,
      open: "Enter",
      menu: `${rowMenu} .sb-submenu`,
      after: async () => {
        if (!(await page.$(rowMenu))) return;
        await page.keyboard.press("Escape");
        await page.waitForSelector(rowMenu, { state: "detached" });
      },
    },
    {
      name: "a bot's menu (Shift+F10)",
      reach: async () => {},
      opener: `.sb-bot[data-bot="${BOT}"]`,
      open: "Shift+F10",
      menu: '.sb-menu[aria-label="Ada menu"]',
    },
    {
      name: "the space switcher's menu",
      reach: async () => {},
      opener: "button.sb-space",
      open: "Enter",
      menu: '.sb-pick[aria-label="Spaces"]',
    },
    {
      name: "a table's Copy table as",
      reach: botChat,
      opener: 'button[aria-label="Copy table as"]',
      open: "Enter",
      menu: ".md-table-menu",
    },
    {
      name: "a reply's reactions",
      reach: botChat,
      opener: ".tl-react > button",
      open: " ",
      menu: ".tl-react-menu",
    },
    {
      name: "a project's space in the settings",
      reach: async () => {
        await page.click('button[aria-label="Settings"]');
        await page.click('.st-tab[data-tab="spaces"]');
        await page.waitForSelector('.st-content[data-tab="spaces"] .st-chip-wrap > button[aria-haspopup="menu"]');
      },
      opener: '.st-content[data-tab="spaces"] .st-chip-wrap > button[aria-haspopup="menu"]',
      open: "Enter",
      menu: '.st-content[data-tab="spaces"] .st-menu',
      after: async () => {
        await page.keyboard.press("Escape");
        await page.waitForSelector(".settings-page", { state: "detached" });
      },
    },
  ])("$name", async ({ reach, opener, open, menu, after }) => {
    await reach();
    await page.waitForSelector(opener);
    await page.focus(opener);
    await page.keyboard.press(open);
    await page.waitForSelector(menu);
    const { labels, checked } = await menuState(page, { menu });
    const count = labels.length;
    expect(count).toBeGreaterThan(1);
    const first = Math.max(0, checked);
    await walkItems(page, { menu }, first, count);
    await page.keyboard.press("Escape");
    await page.waitForSelector(menu, { state: "detached" });
    await focusOn(opener, "after Escape");
    // opened again, Tab takes the focus out and the menu closes behind it
    await page.keyboard.press(open);
    await focusAt(page, { menu }, first, "opened again");
    await page.keyboard.press("Tab");
    await page.waitForSelector(menu, { state: "detached" });
    const left = await menuState(page, { menu });
    expect(left.focus).not.toBe("body");
    await after?.();
  });

  it("closes the space menu on a second press of its button", async () => {
    await page.click("button.sb-space");
    await page.waitForSelector('.sb-pick[aria-label="Spaces"]');
    await page.click("button.sb-space");
    await page.waitForSelector('.sb-pick[aria-label="Spaces"]', { state: "detached" });
    expect(await page.getAttribute("button.sb-space", "aria-expanded")).toBe("false");
  });
});
