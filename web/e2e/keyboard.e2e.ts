// The page walked by the keyboard alone, at two window sizes, against the
// real headless server: every main action is reached with Tab and the
// arrows, a dialog takes the keyboard however it opens and keeps it until
// Escape, what is typed into it never reaches the page behind, a long list
// costs one Tab stop, and after each action the focus is somewhere, never
// on the page's body.
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";

import { newHome, openBrowser, removeHome, repoRoot, startServer, type Served } from "./harness";
import { fakeClaudeEnv, git, sessionItem, wsCall } from "./list_seed";
import { walkMenu } from "./menus";

const TASK = "0190f0a0-0000-7000-8000-00000000a001";
const CHAT = "0190f0a0-0000-7000-8000-00000000b001";
const BOT = "0190f0a0-bbbb-7000-8000-000000000001";
const MORE = Array.from({ length: 12 }, (_, n) => `0190f0a0-0000-7000-8000-0000000010${String(n).padStart(2, "0")}`);
const version = (JSON.parse(readFileSync(join(repoRoot, "web/package.json"), "utf8")) as { version: string }).version;
const COMPOSER = ".composer textarea.cmp-field";
const SECRET = "KEY_ONE";

let browser: Browser;
let server: Served;
let home: string;
let repo: string;

beforeAll(async () => {
  home = newHome();
  chmodSync(home, 0o700);
  repo = join(home, "work", "app");
  mkdirSync(repo, { recursive: true });
  git(repo, "init", "-q", "-b", "main");
  writeFileSync(join(repo, "readme.txt"), "hello\n");
  git(repo, "add", ".");
  git(repo, "commit", "-q", "-m", "start");
  // work not committed yet: the Diff tab lists three files
  writeFileSync(join(repo, "readme.txt"), "hello again\n");
  for (const name of ["one.txt", "two.txt"]) writeFileSync(join(repo, name), `${name}\n`);
  const data = join(home, "data");
  const bot = join(data, "bots", BOT);
  mkdirSync(bot, { recursive: true, mode: 0o700 });
  writeFileSync(join(data, "bots", ".nolm-bot-made"), "");
  writeFileSync(join(data, "bots.json"), JSON.stringify([{ id: BOT, name: "Ada", path: bot, order: 0, created: "2026-01-02T03:04:05.678+00:00" }]));
  mkdirSync(join(data, "sessions"), { recursive: true, mode: 0o700 });
  const ago = (minutes: number) => new Date(Date.now() - minutes * 60_000).toISOString();
  writeFileSync(
    join(data, "sessions", "index.json"),
    JSON.stringify([
      sessionItem(CHAT, bot, { title: "Call me Ann" }),
      sessionItem(TASK, repo, { title: "Fix the login page", modified: ago(1) }),
      ...MORE.map((id, n) => sessionItem(id, repo, { title: `Task number ${n + 1}`, modified: ago(10 + n) })),
    ]),
  );
  writeFileSync(
    join(data, "routines.json"),
    JSON.stringify([
      {
        id: "r1",
        botId: BOT,
        name: "Nightly sweep",
        prompt: "Sweep the logs.",
        schedule: { everyMinutes: 1440 },
        paused: false,
        created: "2026-01-02T03:04:05.678Z",
        nextRun: null,
        lastResult: null,
      },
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

// What holds the focus, for the failure texts.
const held = (page: Page) =>
  page.evaluate(
    () =>
      (document.activeElement === document.body ? "body" : (document.activeElement?.outerHTML.slice(0, 160) ?? "nothing")) +
      " (inert: " +
      [...document.querySelectorAll("[inert]")].map((e) => e.className).join(", ") +
      ")",
  );

const focusOn = (page: Page, selector: string) =>
  page
    .waitForFunction((s) => document.activeElement?.matches(s) === true, selector, { timeout: 20_000 })
    .catch(async () => {
      throw new Error(`the focus is not on ${selector} but on ${await held(page)}`);
    });

const focusWithin = (page: Page, selector: string) =>
  page
    .waitForFunction((s) => document.querySelector(s)?.contains(document.activeElement) === true, selector, { timeout: 20_000 })
    .catch(async () => {
      throw new Error(`the focus is not inside ${selector} but on ${await held(page)}`);
    });

// Tab (Shift+Tab with `back`) until the focus is on `selector`; the limit
// only bounds a walk that would never get there.
async function tabTo(page: Page, selector: string, back = false) {
  const seen: string[] = [];
  for (let n = 0; n < 120; n++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s) === true, selector)) return;
    seen.push(await page.evaluate(() => (document.activeElement?.className || document.activeElement?.tagName) ?? ""));
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
  }
  throw new Error(`Tab never reached ${selector}; the focus is on ${await held(page)} after ${seen.slice(0, 45).join(" | ")}`);
}

// Tab round a layer: each stop lies inside it, none on the body.
async function tabsStayIn(page: Page, layer: string, presses: number) {
  for (let n = 0; n < presses; n++) {
    await page.keyboard.press(n % 3 === 2 ? "Shift+Tab" : "Tab");
    const inside = await page.evaluate((s) => {
      const a = document.activeElement;
      return a !== null && a !== document.body && document.querySelector(s)?.contains(a) === true;
    }, layer);
    if (!inside) throw new Error(`Tab left ${layer} for ${await held(page)}`);
  }
}

const composerText = (page: Page) => page.$eval(COMPOSER, (f) => (f as HTMLTextAreaElement).value);

async function noBody(page: Page) {
  expect(await held(page)).not.toBe("body");
}

describe.each([
  { width: 1280, height: 800 },
  { width: 760, height: 560 },
])("the page walked by keyboard at $width×$height", (size) => {
  let context: BrowserContext;
  let page: Page;

  beforeAll(async () => {
    context = await browser.newContext({ viewport: size });
    await context.addInitScript(
      `if (!localStorage.getItem("nolm.onboarded")) { localStorage.setItem("nolm.onboarded", "1"); localStorage.setItem("nolm.signInSkipped", "1"); localStorage.setItem("ulo.changelogSeen", ${JSON.stringify(JSON.stringify(version))}); }`,
    );
    page = await context.newPage();
    await page.goto(server.address);
    await page.waitForSelector(COMPOSER);
    await page.waitForSelector(`.sb-row[data-session="${TASK}"]`, { state: "attached" });
    // a saved secret, for its row's menu
    expect((await wsCall(page, server.port, server.token, "save_secret", { name: SECRET, value: "kept-value" })).err).toBeUndefined();
  });
  afterAll(async () => {
    await context?.close();
  });

  // A narrow window folds the sidebar away: its toggle brings it back.
  async function sidebarShown() {
    if (await page.isVisible(".sb-new")) return;
    await tabTo(page, 'button[aria-label="Toggle sidebar"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector(".sb-new", { state: "visible" });
  }

  it("starts a new task from its button and sends the typed message with Enter", async () => {
    await sidebarShown();
    await tabTo(page, ".sb-new:not(.sb-view):not(.sb-new-bot)");
    await page.keyboard.press("Enter");
    await focusOn(page, COMPOSER);
    await page.keyboard.type(`Hello from ${size.width}`);
    await page.keyboard.press("Enter");
    await page.waitForSelector(`.sb-row .sb-title:text-is("Hello from ${size.width}")`, { state: "attached" });
    await page.waitForFunction((s) => (document.querySelector(s) as HTMLTextAreaElement | null)?.value === "", COMPOSER);
    await noBody(page);
  });

  it("answers a permission card by the keys it shows, from the composer where sending left the focus", async () => {
    await sidebarShown();
    await tabTo(page, ".sb-new:not(.sb-view):not(.sb-new-bot)");
    await page.keyboard.press("Enter");
    await focusOn(page, COMPOSER);
    await page.keyboard.type("ask-permission");
    await page.keyboard.press("Enter");
    const card = page.locator('.card[data-kind="permission"]');
    await card.waitFor();
    await focusOn(page, COMPOSER);
    // typed there a digit is text (and Shift+Tab picks the next model): the
    // card shows its keys once Tab brings the focus into it, at its first
    // option, which starts selected
    expect(await card.locator(".card-number").count()).toBe(0);
    await tabTo(page, '.card[data-kind="permission"] .card-options button');
    await focusOn(page, '.card[data-kind="permission"] [data-option][data-selected]');
    const numbers = await card.locator(".card-number").allTextContents();
    expect(numbers).toEqual(numbers.map((_, n) => String(n + 1)));
    expect(numbers.length).toBeGreaterThan(1);
    // the last number selects the last option and takes the focus there, so
    // Enter answers that one and not the button the focus was on
    await page.keyboard.press(numbers[numbers.length - 1]);
    await focusOn(page, '.card[data-kind="permission"] [data-option][data-selected]:not([disabled])');
    await page.keyboard.press("Enter");
    await card.waitFor({ state: "detached" });
    await focusOn(page, COMPOSER);
  });

  it("makes the task list one Tab stop walked by the arrows, and Enter on a row opens it with no line break", async () => {
    await sidebarShown();
    await tabTo(page, ".sb-list .sb-row, .sb-list .sb-heading-project");
    const rows = await page.$$eval(".sb-list .sb-row", (r) => r.length);
    expect(rows).toBeGreaterThan(12);
    // one more Tab leaves the list
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.querySelector(".sb-list")?.contains(document.activeElement))).toBe(false);
    // (a narrow window folds the sidebar away once the focus leaves it)
    await sidebarShown();
    await tabTo(page, ".sb-list .sb-row, .sb-list .sb-heading-project");
    await page.keyboard.press("Home");
    for (let n = 0; n < rows + 2; n++) {
      if (await page.evaluate((id) => document.activeElement?.matches(`.sb-row[data-session="${id}"]`) === true, TASK)) break;
      await page.keyboard.press("ArrowDown");
    }
    await focusOn(page, `.sb-row[data-session="${TASK}"]`);
    await page.keyboard.press("Enter");
    await page.waitForSelector(`.composer[data-session="${TASK}"] textarea.cmp-field`);
    await page.waitForSelector(".st-title-text:text-is('app / Fix the login page')");
    expect(await page.$eval(`.composer[data-session="${TASK}"] textarea.cmp-field`, (f) => (f as HTMLTextAreaElement).value)).toBe("");
    await noBody(page);
  });

  it("opens a row's menu from the keyboard, walks it with the arrows and gives the row the focus back on Escape", async () => {
    await sidebarShown();
    await tabTo(page, ".sb-list .sb-row, .sb-list .sb-heading-project");
    await page.keyboard.press("End");
    await focusOn(page, ".sb-list .sb-row");
    const row = await page.evaluate(() => document.activeElement?.getAttribute("data-session"));
    await page.keyboard.press("Shift+F10");
    await page.waitForSelector(".sb-menu");
    await focusWithin(page, ".sb-menu");
    await page.keyboard.press("ArrowDown");
    await focusOn(page, '.sb-menu [role="menuitem"]');
    await page.keyboard.press("Escape");
    await page.waitForSelector(".sb-menu", { state: "detached" });
    await focusOn(page, `.sb-row[data-session="${row}"]`);
  });

  it("walks the tab strip with the arrows from its one Tab stop", async () => {
    // the Diff tab beside the chat, from the add-a-tab menu
    await tabTo(page, 'button.tab-add[aria-label="Add a tab"]');
    await page.keyboard.press("Enter");
    await focusOn(page, '.tab-add-menu [role="menuitem"]');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Diff");
    await page.keyboard.press("Enter");
    await focusOn(page, '.tab[data-tab="changes"][aria-selected="true"]');
    const stops = await page.$$eval('.tab-strip [tabindex="0"]', (s) => s.map((e) => e.closest(".tab")?.getAttribute("data-tab")));
    expect(stops).toEqual(["changes"]);
    await tabTo(page, '.tab[aria-selected="true"]');
    await page.keyboard.press("Home");
    await focusOn(page, '.tab[data-tab="chat"] .st-title');
    await page.keyboard.press("ArrowRight");
    await focusOn(page, '.tab[data-tab="changes"]');
    await page.keyboard.press("ArrowLeft");
    await focusOn(page, '.tab[data-tab="chat"] .st-title');
    await page.keyboard.press(" ");
    await page.waitForSelector('.tab[data-tab="chat"][aria-selected="true"]');
    await noBody(page);
  });

  const settingsOpen = async () => {
    await sidebarShown();
    await tabTo(page, 'button[aria-label="Settings"]');
    await page.keyboard.press("Enter");
    await focusWithin(page, ".settings-page");
  };
  const settingsClosed = async () => {
    await page.keyboard.press("Escape");
    await page.waitForSelector(".settings-page", { state: "detached" });
  };
  // Each menu by the keys alone, from its button reached with Tab: walked,
  // closed and picked from (e2e/menus.ts), then where the pick leaves the
  // focus.
  it.each([
    {
      menu: "the tab strip's Add a tab",
      // the task's page, as the tab strip's walk left it
      reach: async () => {
        await page.waitForSelector('button.tab-add[aria-label="Add a tab"]');
      },
      button: 'button.tab-add[aria-label="Add a tab"]',
      // the Diff tab is open already: Files, then Browser
      pick: "Files",
      picked: () => focusOn(page, '.tab[data-tab="files"][aria-selected="true"]'),
    },
    {
      menu: "the servers' Organization filter",
      reach: settingsOpen,
      button: '.settings-page button[aria-label="Organization filter"]',
      pick: "No organization",
      picked: async () => {
        await page.waitForFunction(
          () => document.activeElement?.matches('[aria-label="Organization filter"]') && document.activeElement.textContent === "No organization",
        );
        await settingsClosed();
      },
    },
    {
      menu: "a saved secret's options",
      reach: async () => {
        await settingsOpen();
        for (let n = 0; n < 20 && !(await page.isVisible('.st-tab[data-tab="secrets"][aria-selected="true"]')); n++) await page.keyboard.press("ArrowDown");
        await page.waitForSelector(`.st-content[data-tab="secrets"] .vt-name:text-is("${SECRET}")`);
      },
      button: `.settings-page button[aria-label="${SECRET} options"]`,
      pick: "Replace",
      picked: async () => {
        const dialog = '.st-dialog:has(h3:text-is("Replace secret")), [role="dialog"][aria-label="Replace secret"]';
        await page.waitForSelector(dialog);
        await page.keyboard.press("Escape");
        await page.waitForSelector(dialog, { state: "detached" });
        await focusOn(page, `.settings-page button[aria-label="${SECRET} options"]`);
        await settingsClosed();
      },
    },
  ] as { menu: string; reach: () => Promise<void>; button: string; pick: string; picked: () => Promise<unknown> }[])(
    "walks $menu by the keys",
    async ({ reach, button, pick, picked }) => {
      await reach();
      await tabTo(page, button);
      await walkMenu(page, button, pick);
      await picked();
      await noBody(page);
    },
  );

  it("makes the diff's file list one Tab stop walked by the arrows", async () => {
    // (the Files tab holds the strip's Tab stop now)
    await tabTo(page, '.tab[aria-selected="true"]');
    await page.keyboard.press("Home");
    await focusOn(page, '.tab[data-tab="chat"] .st-title');
    await page.keyboard.press("ArrowRight");
    await focusOn(page, '.tab[data-tab="changes"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector('.tab[data-tab="changes"][aria-selected="true"]');
    await page.waitForFunction(() => document.querySelectorAll(".change-files .change-file").length === 3);
    await tabTo(page, ".change-files .change-file");
    const first = await page.evaluate(() => document.activeElement?.getAttribute("data-path"));
    await page.keyboard.press("ArrowDown");
    await page.waitForFunction(
      (p) => document.activeElement?.matches(".change-file") === true && document.activeElement.getAttribute("data-path") !== p,
      first,
    );
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.querySelector(".change-files")?.contains(document.activeElement))).toBe(false);
    await noBody(page);
  });

  it("opens the project menu and the Attach dialog from the keyboard, keeps what is typed there out of the composer, and Escape closes it", async () => {
    await sidebarShown();
    await tabTo(page, ".sb-new:not(.sb-view):not(.sb-new-bot)");
    await page.keyboard.press("Enter");
    await focusOn(page, COMPOSER);
    await tabTo(page, ".cmp-project button");
    await page.keyboard.press("Enter");
    await focusOn(page, '.cmp-menu-popover [role^="menuitem"]');
    await page.keyboard.press("End");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Attach project…");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".cmp-attach");
    await focusWithin(page, ".cmp-attach");
    // the repository list answers (no gh here: its set-up panel replaces
    // the search field) and the dialog still holds the keyboard
    await page.waitForSelector(".cmp-attach .cmp-gh-setup, .cmp-attach .cmp-attach-error, .cmp-attach .cmp-muted:text('No repositories.')");
    await focusWithin(page, ".cmp-attach");
    await page.keyboard.type("/tmp/elsewhere");
    await page.keyboard.press("Enter");
    await tabsStayIn(page, ".cmp-attach", 12);
    expect(await composerText(page)).toBe("");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".cmp-attach", { state: "detached" });
    await focusOn(page, ".cmp-project button");
  });

  it("keeps Tab inside the settings page, lets nothing typed there reach the composer, and closes it with Escape", async () => {
    await sidebarShown();
    await tabTo(page, 'button[aria-label="Settings"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector(".settings-page");
    await focusWithin(page, ".settings-page");
    await tabsStayIn(page, ".settings-page", 40);
    await page.keyboard.type("qq");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".settings-page", { state: "detached" });
    await focusOn(page, 'button[aria-label="Settings"]');
    expect(await composerText(page)).toBe("");
  });

  it("keeps Tab inside the Add server dialog over the settings page, and Escape closes the dialog alone", async () => {
    await sidebarShown();
    await tabTo(page, 'button[aria-label="Settings"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector(".settings-page");
    await focusWithin(page, ".settings-page");
    await tabTo(page, ".settings-page .sv-header-tools > button.st-button");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Add server");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".sv-dialog");
    await focusWithin(page, ".sv-dialog");
    await tabsStayIn(page, ".sv-dialog", 20);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".sv-dialog", { state: "detached" });
    await focusWithin(page, ".settings-page");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".settings-page", { state: "detached" });
    await focusOn(page, 'button[aria-label="Settings"]');
  });

  it("keeps Tab inside the New bot dialog and closes it with Escape", async () => {
    await sidebarShown();
    await tabTo(page, ".sb-new-bot");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".bot-editor");
    await focusWithin(page, ".bot-editor");
    await tabsStayIn(page, ".bot-dialog-backdrop", 30);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".bot-editor", { state: "detached" });
    await focusOn(page, ".sb-new-bot");
  });

  it("searches the tasks and gives the keyboard back to the toggle on Escape", async () => {
    await sidebarShown();
    await tabTo(page, ".sb-toggle[aria-pressed]");
    await page.keyboard.press("Enter");
    await focusOn(page, "input.sb-search");
    await page.keyboard.type("login");
    await page.waitForFunction(() => document.querySelectorAll(".sb-list .sb-row[data-session]").length === 1);
    await page.keyboard.press("Escape");
    await page.waitForSelector("input.sb-search", { state: "detached" });
    await focusOn(page, ".sb-toggle[aria-pressed]");
  });

  it("opens the bot's chat, the issue list and the pull-request list from the sidebar", async () => {
    await sidebarShown();
    await tabTo(page, `.sb-bot[data-bot="${BOT}"]`);
    await page.keyboard.press("Enter");
    await page.waitForSelector(`.bot-chat-page[data-selected="${CHAT}"]`);
    await noBody(page);
    await sidebarShown();
    await tabTo(page, '.sb-view[aria-label="Issues"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector('.sb-view[aria-label="Issues"][aria-pressed="true"]');
    await noBody(page);
    await tabTo(page, '.sb-view[aria-label="Pull requests"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector('.sb-view[aria-label="Pull requests"][aria-pressed="true"]');
    await page.waitForSelector('.lst-list[aria-label="Pull requests"], .lst-list');
    await noBody(page);
  });

  it("opens a routine from the bot's lists and goes back to it, by the keys alone", async () => {
    await sidebarShown();
    await tabTo(page, `.sb-bot[data-bot="${BOT}"]`);
    await page.keyboard.press("Enter");
    await page.waitForSelector(`.bot-chat-page[data-selected="${CHAT}"]`);
    // the panel, shut or open as the window left it: Enter on its toggle
    // until its tabs show
    await tabTo(page, 'button[aria-label="Toggle panel"]');
    const shown = () => page.evaluate(() => document.querySelector('[data-panel-tab="more"]') !== null);
    const before = await shown();
    await page.keyboard.press("Enter");
    await page.waitForFunction((b) => (document.querySelector('[data-panel-tab="more"]') !== null) !== b, before);
    if (before) await page.keyboard.press("Enter");
    await page.waitForSelector('[data-panel-tab="more"]');
    await tabTo(page, '[data-panel-tab="more"]');
    await page.keyboard.press("Enter");
    const routine = '.routine-text[aria-label="Edit Nightly sweep"]';
    await tabTo(page, routine);
    await page.keyboard.press("Enter");
    await page.waitForSelector(".routine-editor");
    await focusWithin(page, ".routine-editor");
    await tabTo(page, ".routine-editor-head > button", true);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Back");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".routine-editor", { state: "detached" });
    await focusOn(page, routine);
  });
});

describe("a first visit", () => {
  it("puts the focus in the onboarding, keeps Tab there, and starts no sound before a gesture", async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    try {
      const page = await context.newPage();
      const audio: string[] = [];
      page.on("console", (m) => {
        if (m.text().includes("AudioContext")) audio.push(m.text());
      });
      await page.goto(server.address);
      await page.waitForSelector('[data-screen="onboarding"]');
      await focusWithin(page, '[data-screen="onboarding"]');
      await tabsStayIn(page, '[data-screen="onboarding"]', 6);
      // past the chime's moment: the welcome's words come after it
      await page.waitForSelector(".ob-word[data-shown]", { timeout: 30_000 });
      expect(audio).toEqual([]);
    } finally {
      await context.close();
    }
  });
});
