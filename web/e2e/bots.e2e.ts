// Bots in the window against the real headless server and the fake Claude
// Code: the sidebar's bots in their order, the first one opened at start,
// reordering by dragging, the bot home's greeting, the editor and deletion.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { newHome, noAgentsEnv, openBrowser, removeHome, repoRoot, startFakeGithub, startServer, watchPage, type FakeGithub, type Served } from "./harness";
import { fakeClaudeEnv, git, SOUND_SPY, sessionItem, shootInBothModes, shotsDir, until, wsCall } from "./list_seed";

let browser: Browser;
const homes: string[] = [];
const servers: Served[] = [];
const scratch: string[] = [];

beforeAll(async () => {
  browser = await openBrowser();
});

afterAll(async () => {
  await browser?.close();
  for (const s of servers) await s.stop("SIGKILL");
  for (const h of homes) removeHome(h);
  for (const d of scratch) rmSync(d, { recursive: true, force: true });
});

interface SeedBot {
  id: string;
  name: string;
  order?: number;
  avatar?: { shape: string; hue: number };
  welcome?: string;
  chat?: boolean;
}

// A data directory with "bots.json", the bots' folders and, for bots that
// have one, a chat session in the bot's folder.
function seedBots(bots: SeedBot[]): { home: string; folder: (id: string) => string; chat: (id: string) => string } {
  const home = newHome();
  homes.push(home);
  const folder = (id: string) => join(home, "bots", id);
  const chat = (id: string) => `0190f0a0-0000-7000-8000-${Buffer.from(id).toString("hex").padStart(12, "0").slice(-12)}`;
  mkdirSync(join(home, "bots"), { recursive: true, mode: 0o700 });
  writeFileSync(join(home, "bots", ".nolm-bot-made"), "");
  const records = bots.map((b) => {
    mkdirSync(folder(b.id), { recursive: true });
    const { chat: _chat, ...rest } = b;
    return { ...rest, path: folder(b.id), created: "2026-01-02T03:04:05.678+00:00" };
  });
  writeFileSync(join(home, "bots.json"), JSON.stringify(records));
  const items = bots.filter((b) => b.chat).map((b) => sessionItem(chat(b.id), folder(b.id), { title: `${b.name}'s chat` }));
  mkdirSync(join(home, "sessions"), { recursive: true, mode: 0o700 });
  writeFileSync(join(home, "sessions", "index.json"), JSON.stringify(items));
  writeFileSync(join(home, "projects.json"), "[]");
  return { home, folder, chat };
}

interface Sent {
  cmd: string;
  args: Record<string, unknown>;
}

async function open(server: Served, mode: "light" | "dark" = "light") {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  const sent: Sent[] = [];
  page.on("websocket", (ws) =>
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (typeof m.cmd === "string") sent.push({ cmd: m.cmd, args: m.args ?? {} });
      } catch {
        // not a command frame
      }
    }),
  );
  await page.addInitScript(`localStorage.setItem("ulo.mode", ${JSON.stringify(JSON.stringify(mode))}); localStorage.setItem("nolm.onboarded", "1");`);
  const watch = watchPage(page);
  await page.goto(server.address);
  return { page, sent, watch };
}

const botNames = (page: Page) => page.$$eval(".sb-bot .sb-bot-name", (n) => n.map((x) => x.textContent));

describe("the sidebar's bots", () => {
  let server: Served;
  let page: Page;
  let sent: Sent[];
  let seed: ReturnType<typeof seedBots>;

  beforeAll(async () => {
    seed = seedBots([
      { id: "b3", name: "Cleo", order: 2, avatar: { shape: "triangle", hue: 340 } },
      { id: "b1", name: "Ada", order: 0, avatar: { shape: "sun", hue: 25 }, chat: true },
      { id: "b2", name: '<img src=x onerror="window.__pwned=1">Bo', order: 1, welcome: "Hi." },
    ]);
    server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    servers.push(server);
    ({ page, sent } = await open(server));
  });

  it("lists the bots in their order and opens the first one's chat once the lists are in", async () => {
    await page.waitForSelector(".sb-bot");
    expect(await botNames(page)).toEqual(["Ada", '<img src=x onerror="window.__pwned=1">Bo', "Cleo"]);
    await page.waitForSelector(`.bot-chat-page[data-selected="${seed.chat("b1")}"]`);
    expect(await page.getAttribute('.sb-bot[data-bot="b1"]', "data-selected")).not.toBeNull();
    // a bot's chat is not also listed among the tasks
    expect(await page.$(`.sb-row[data-session="${seed.chat("b1")}"]`)).toBeNull();
  });

  it("moves a face while hovered, and not at all under reduced motion", async () => {
    const moving = () => page.evaluate(() => document.querySelector('.sb-bot[data-bot="b3"] .face')!.getAnimations({ subtree: true }).length);
    await page.mouse.move(600, 700);
    expect(await moving()).toBe(0);
    await page.hover('.sb-bot[data-bot="b3"] .face');
    await page.waitForFunction(() => document.querySelector('.sb-bot[data-bot="b3"] .face')!.getAnimations({ subtree: true }).length >= 4);
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.waitForFunction(() => document.querySelector('.sb-bot[data-bot="b3"] .face')!.getAnimations({ subtree: true }).length === 0);
    await page.emulateMedia({ reducedMotion: "no-preference" });
    await page.mouse.move(600, 700);
  });

  it("shows a bot without a chat as its home, the greeting as plain text", async () => {
    await page.click('.sb-bot[data-bot="b2"]');
    await page.waitForSelector(".bot-greeting");
    const texts = await page.$$eval(".bot-greeting-text", (n) => n.map((x) => x.textContent ?? ""));
    expect(texts.length).toBeGreaterThan(0);
    // the greeting names the bot, whose name is markup
    expect(texts.join("\n")).toContain('<img src=x onerror="window.__pwned=1">Bo');
    expect(await page.$(".bot-greeting img, .sb-bots img")).toBeNull();
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    // the bot's home has no project picker
    expect(await page.$(".cmp-project")).toBeNull();
  });

  it("sends one set_bot_order holding only the changed positions when a bot is dragged", async () => {
    const before = sent.length;
    await page.dragAndDrop('.sb-bot[data-bot="b3"]', '.sb-bot[data-bot="b2"]');
    await until(() => sent.slice(before).some((s) => s.cmd === "set_bot_order"), "set_bot_order");
    const orders = sent.slice(before).filter((s) => s.cmd === "set_bot_order");
    expect(orders).toEqual([{ cmd: "set_bot_order", args: { places: { b3: 1, b2: 2 } } }]);
    await page.waitForFunction(
      () => [...document.querySelectorAll(".sb-bot .sb-bot-name")].map((n) => n.textContent).join() === 'Ada,Cleo,<img src=x onerror="window.__pwned=1">Bo',
    );
    // The page shows the new order before the server has written it.
    const stored = () => {
      try {
        const bots = JSON.parse(readFileSync(join(seed.home, "bots.json"), "utf8")) as { id: string; order: number }[];
        return Object.fromEntries(bots.map((b) => [b.id, b.order]));
      } catch {
        return {};
      }
    };
    await until(() => stored().b3 === 1 && stored().b2 === 2, "bots.json with the new order");
    expect(stored()).toEqual({ b1: 0, b3: 1, b2: 2 });
  });

  it("edits a bot, sending the permission mode only when it changed", async () => {
    const before = sent.length;
    await page.click('.sb-bot[data-bot="b1"]', { button: "right" });
    await page.click('.sb-menu [role="menuitem"]:has-text("Edit…")');
    await page.waitForSelector('[role="dialog"] h3:has-text("Edit bot")');
    await page.fill('[aria-label="Bot name"]', "Ada Two");
    await page.click('[role="dialog"] button:has-text("Save")');
    await page.waitForSelector('[role="dialog"]', { state: "detached" });
    const edit = sent.slice(before).find((s) => s.cmd === "edit_bot");
    expect(edit?.args).toEqual({ id: "b1", name: "Ada Two", avatar: { shape: "sun", hue: 25 } });
    await page.waitForSelector('.sb-bot[data-bot="b1"] .sb-bot-name:has-text("Ada Two")');

    const again = sent.length;
    await page.click('.sb-bot[data-bot="b1"]', { button: "right" });
    await page.click('.sb-menu [role="menuitem"]:has-text("Edit…")');
    await page.selectOption('[role="dialog"] select[aria-label="Permission mode"]', "plan");
    await page.click('[role="dialog"] button:has-text("Save")');
    await page.waitForSelector('[role="dialog"]', { state: "detached" });
    expect(sent.slice(again).find((s) => s.cmd === "edit_bot")?.args).toMatchObject({ id: "b1", permissionMode: "plan" });
  });

  it("deletes the open bot: its chat is settled and the next bot opens", async () => {
    await page.click('.sb-bot[data-bot="b1"]');
    await page.waitForSelector(`.bot-chat-page[data-selected="${seed.chat("b1")}"]`);
    await page.click('.sb-bot[data-bot="b1"]', { button: "right" });
    await page.click('.sb-menu [role="menuitem"]:has-text("Delete bot…")');
    const dialog = page.locator('[role="alertdialog"]');
    expect(await dialog.locator("h3").textContent()).toBe("Delete Ada Two?");
    expect(await dialog.locator("p").textContent()).toBe("Its instructions and memory go with it, and its chat is settled.");
    await dialog.locator('button:has-text("Delete")').click();
    await page.waitForSelector('.sb-bot[data-bot="b1"]', { state: "detached" });
    // Cleo is first now, and has no chat: her home opens
    await page.waitForSelector(".composer");
    await page.waitForFunction(() => document.querySelector(".sb-bot .sb-bot-name")?.textContent === "Cleo");
    const index = JSON.parse(readFileSync(join(seed.home, "sessions", "index.json"), "utf8")) as { sessionId: string; archived: boolean }[];
    expect(index.find((i) => i.sessionId === seed.chat("b1"))?.archived).toBe(true);
  });
});

describe("a new bot", () => {
  let server: Served;
  let page: Page;
  let sent: Sent[];
  let bin: string;

  beforeAll(async () => {
    const seed = seedBots([]);
    // The agent's folder is on PATH but empty: the start fails until the
    // fake is put there.
    bin = mkdtempSync(join(tmpdir(), "nolm-web-bots-bin-"));
    scratch.push(bin);
    // `nolm` beside the server, for the bot's agent to start tasks with.
    // Nothing else on it finds an agent the machine has installed.
    const env = mkdtempSync(join(tmpdir(), "nolm-web-bots-env-"));
    scratch.push(env);
    server = await startServer({ home: seed.home, env: noAgentsEnv(env, [bin, join(repoRoot, "build/src")]) });
    servers.push(server);
    ({ page, sent } = await open(server));
    await page.waitForSelector(".sb-new-bot");
  });

  it("shows the name field, the shape and colour groups moving with the arrow keys, the model and the mode", async () => {
    await page.click(".sb-new-bot");
    await page.waitForSelector('[role="dialog"] h3:has-text("New bot")');
    expect(await page.getAttribute('[aria-label="Bot name"]', "placeholder")).toBe("Name your bot");
    expect(await page.isDisabled('[role="dialog"] button:has-text("Create")')).toBe(true);
    // the default face: a blue cloud
    expect(await page.isChecked('[role="radiogroup"][aria-label="Shape"] input[aria-label="Cloud"]')).toBe(true);
    expect(await page.isChecked('[role="radiogroup"][aria-label="Colour"] input[aria-label="Blue"]')).toBe(true);
    await page.focus('[role="radiogroup"][aria-label="Shape"] input[aria-label="Cloud"]');
    await page.keyboard.press("ArrowRight");
    expect(await page.isChecked('[role="radiogroup"][aria-label="Shape"] input[aria-label="Hexagon"]')).toBe(true);
    await page.focus('[role="radiogroup"][aria-label="Colour"] input[aria-label="Blue"]');
    await page.keyboard.press("ArrowLeft");
    expect(await page.isChecked('[role="radiogroup"][aria-label="Colour"] input[aria-label="Teal"]')).toBe(true);
    expect(await page.$('[role="dialog"] [aria-label="Switch model"]')).not.toBeNull();
    expect(await page.inputValue('[role="dialog"] select[aria-label="Permission mode"]')).toBe("auto");
    await shootInBothModes(page, "bot-editor");
  });

  it("shows a failed start in the dialog, then starts the same bot on Create again", async () => {
    await page.fill('[aria-label="Bot name"]', "Remy");
    await page.click('[role="dialog"] button:has-text("Create")');
    const error = page.locator('[role="dialog"] .bot-error');
    await error.waitFor();
    expect((await error.textContent())?.length).toBeGreaterThan(0);
    expect(sent.filter((s) => s.cmd === "create_bot")).toEqual([{ cmd: "create_bot", args: { name: "Remy", avatar: { shape: "hexagon", hue: 185 } } }]);
    symlinkSync(join(repoRoot, "tests/peers/fake_claude/claude"), join(bin, "claude"));
    // The server remembers a missing agent for a few seconds: Create again
    // until the start goes through, each attempt waiting for its answer.
    const end = Date.now() + 90_000;
    for (;;) {
      const tries = sent.filter((s) => s.cmd === "start_bot").length;
      await page.click('[role="dialog"] button:has-text("Create")');
      await until(() => sent.filter((s) => s.cmd === "start_bot").length > tries, "the start");
      // the attempt has its answer: the dialog closed, or Create is back
      await page.waitForFunction(
        () => !document.querySelector('[role="dialog"]') || !!document.querySelector('[role="dialog"] button[type="submit"]:not(:disabled)'),
        undefined,
        {
          timeout: 60_000,
        },
      );
      if (!(await page.$('[role="dialog"]'))) break;
      if (Date.now() > end) throw new Error(`the bot never started: ${await page.textContent('[role="dialog"]')}`);
      await new Promise((r) => setTimeout(r, 1_000));
    }
    expect(sent.filter((s) => s.cmd === "create_bot")).toHaveLength(1);
    const starts = sent.filter((s) => s.cmd === "start_bot");
    expect(starts.length).toBeGreaterThanOrEqual(2);
    for (const start of starts) expect(start.args).toMatchObject({ id: starts[0].args.id, harness: "claude_code", permissionMode: "auto" });
    // the started chat opens
    await page.waitForSelector(".bot-chat-page[data-selected]");
    await page.waitForSelector(".sb-bot .sb-bot-name:has-text('Remy')");
  });

  it("talks with the bot, shows the task it starts, and lists the task in the Tasks panel", async () => {
    await page.addInitScript(SOUND_SPY);
    await page.evaluate(SOUND_SPY);
    const chat = (await page.getAttribute(".bot-chat-page[data-selected]", "data-selected"))!;
    const field = `.session-composer[data-session="${chat}"] .cmp-field`;
    await page.waitForSelector(field);
    // the greeting turn ends before the next message goes
    await page.waitForFunction(
      (id) => !document.querySelector(`.sb-bot .sb-working`) && !!document.querySelector(`.bot-chat-page[data-selected="${id}"]`),
      chat,
    );
    await page.fill(field, "say hello from Remy");
    await page.press(field, "Enter");
    await page.waitForSelector('.bot-chat-page :text("hello from Remy")', { timeout: 60_000 });
    const folder = mkdtempSync(join(tmpdir(), "nolm-web-bots-work-"));
    scratch.push(folder);
    await page.waitForFunction(() => !document.querySelector(".sb-bot .sb-working"), undefined, { timeout: 60_000 });
    await page.fill(field, `run nolm session new 'slow 1500' --no-worktree --project ${folder} --title 'Agent child'`);
    await page.press(field, "Enter");
    await page.waitForSelector('.bot-chat-page :text("Started a new task")', { timeout: 60_000 });
    await page.click('[aria-label="Toggle panel"]');
    const row = page.locator('.tasks-row:has-text("Agent child")');
    await row.waitFor({ timeout: 30_000 });
    // the task runs, then rests
    await page.waitForSelector('.tasks-row[data-state="idle"]:has-text("Agent child")', { timeout: 60_000 });
    expect(await page.textContent('[data-panel-tab="tasks"]')).toContain("1");
    await shootInBothModes(page, "bot-tasks");

    await row.locator('[aria-label="More"]').click();
    await page.click('.tasks-menu [role="menuitem"]:has-text("Pin")');
    await page.waitForSelector('.tasks-group[data-group="pinned"] .tasks-row:has-text("Agent child")');
    await page.locator('.tasks-row:has-text("Agent child") [aria-label="More"]').click();
    expect(await page.isVisible('.tasks-menu [role="menuitem"]:has-text("Detach from bot")')).toBe(true);
    await page.click('.tasks-menu [role="menuitem"]:has-text("Settle")');
    await page.waitForSelector('.tasks-row:has-text("Agent child")', { state: "detached" });
    await page.waitForFunction(() => ((window as unknown as { __played?: string[] }).__played ?? []).some((p) => p.includes("celebration")));
    await page.waitForSelector(".panel-empty:has-text('Nothing handed off yet. Work this bot starts shows up here.')");
  });
});

describe("a bot's tasks waiting on the user", () => {
  let github: FakeGithub;
  let server: Served;
  let page: Page;
  let sent: Sent[];
  let seed: ReturnType<typeof seedBots>;
  const task = "0190f0a0-0000-7000-8000-00000000a5c1";

  beforeAll(async () => {
    seed = seedBots([{ id: "w1", name: "Wes", order: 0, avatar: { shape: "round", hue: 145 }, chat: true }]);
    // An idle task of the bot's chat in a repository whose pull requests the
    // fake GitHub host lists (none), untouched for five minutes.
    const work = join(seed.home, "work", "app");
    mkdirSync(work, { recursive: true });
    git(work, "init", "-q", "-b", "main");
    writeFileSync(join(work, "README.md"), "app\n");
    git(work, "add", ".");
    git(work, "commit", "-q", "-m", "first");
    git(work, "remote", "add", "hub", "https://ghe.test/o/app.git");
    writeFileSync(join(seed.home, "projects.json"), JSON.stringify([{ path: work, name: "app", space: null, lastSelected: new Date().toISOString() }]));
    const index = JSON.parse(readFileSync(join(seed.home, "sessions", "index.json"), "utf8"));
    const ago = new Date(Date.now() - 5 * 60_000).toISOString();
    index.push(sessionItem(task, work, { title: "Pick the colours", branch: "main", parentSessionId: seed.chat("w1"), modified: ago, created: ago }));
    writeFileSync(join(seed.home, "sessions", "index.json"), JSON.stringify(index));
    github = await startFakeGithub(join(seed.home, "github-host"), { "o/app": { prs: [] } });
    server = await startServer({ home: seed.home, env: { ...fakeClaudeEnv(), ...github.env(join(seed.home, "gh-config")), CI: "" } });
    servers.push(server);
    ({ page, sent } = await open(server));
    await page.waitForSelector(`.bot-chat-page[data-selected="${seed.chat("w1")}"]`);
  });

  afterAll(() => github?.stop());

  it("shows the judged task, opens it when the bot has no word on it, and Dismiss hides exactly the shown keys", async () => {
    const card = page.locator('[aria-label="Waiting on you"]');
    await card.waitFor({ timeout: 60_000 }).catch(async (e) => {
      // what the machine judged, to say why no card came
      const judged = await wsCall(page, server.port, server.token, "bot_stalls", {});
      throw new Error(`${e}: ${JSON.stringify(judged)} ${JSON.stringify(sent.filter((x) => x.cmd === "bot_stalls"))}`);
    });
    const row = card.locator(`.wait-row:has-text("Pick the colours")`);
    expect(await row.locator(".wait-need").textContent()).toBe("Waiting for your reply");
    // a task known here shows its age, not its machine's warning
    expect(await row.locator(".wait-offline").count()).toBe(0);
    await shootInBothModes(page, "bot-waiting");
    const key = (await row.getAttribute("data-key"))!;
    await row.locator(".wait-line").click();
    expect(sent.some((s) => s.cmd === "bot_task_reply" && s.args.taskId === task && s.args.sessionId === seed.chat("w1"))).toBe(true);
    // No word from the bot about it: the task, which can be reached, opens
    // beside the chat and its row folds again.
    await page.waitForSelector(`.tab[data-tab="task:${task}"]`, { timeout: 20_000 });
    expect(await page.locator(`.wait-row[data-key="${key}"] .wait-nothing`).count()).toBe(0);
    await page.click('.tab[data-tab="chat"]');
    await card.locator('button:has-text("Dismiss")').click();
    await card.waitFor({ state: "detached" });
    const dismissed = await page.evaluate(() => JSON.parse(localStorage.getItem("ulo.dismissedStalls") ?? "[]"));
    expect(dismissed).toEqual([key]);
  });
});

describe("a bot's chat asking the user itself", () => {
  let server: Served;
  let page: Page;
  let seed: ReturnType<typeof seedBots>;
  let chat: string;

  beforeAll(async () => {
    seed = seedBots([{ id: "a1", name: "Ada", order: 0 }]);
    server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    servers.push(server);
    ({ page } = await open(server));
    const started = await wsCall(page, server.port, server.token, "start_bot", {
      id: "a1",
      harness: "claude_code",
      model: "sonnet",
      effort: null,
      fast: false,
      permissionMode: "auto",
    });
    expect(started.err).toBeUndefined();
    chat = (started.ok as { sessionId: string }).sessionId;
    await page.click(".sb-bot .sb-bot-name:has-text('Ada')");
    await page.waitForSelector(`.bot-chat-page[data-selected="${chat}"]`);
    // the greeting turn ends first
    await page.waitForFunction(() => !document.querySelector(".sb-bot .sb-working"), undefined, { timeout: 60_000 });
  });

  it("shows the chat's own question card in the chat and takes the answer there", async () => {
    const field = `.session-composer[data-session="${chat}"] .cmp-field`;
    await page.fill(field, "ask-question 2");
    await page.press(field, "Enter");
    const card = page.locator(`.bot-chat-page .bc-own-cards .cards[data-session="${chat}"] .card[data-kind="questions"]`);
    await card.waitFor({ timeout: 60_000 }).catch(async (e) => {
      const live = (await wsCall(page, server.port, server.token, "live_state", {})).ok;
      const t = (await wsCall(page, server.port, server.token, "get_session_by_id", { sessionId: chat })).ok as {
        events?: { payload: Record<string, unknown> }[];
      };
      await page.screenshot({ path: join(shotsDir(), "bot-chat-own-question-missing.png") });
      throw new Error(`${e}: live ${JSON.stringify(live)} events ${JSON.stringify((t?.events ?? []).map((x) => x.payload.type))}`);
    });
    expect(await card.locator(".card-title").textContent()).toContain("Which");
    await shootInBothModes(page, "bot-chat-own-question");
    await card.locator(".card-choice-label", { hasText: "choice 1" }).click();
    await card.locator("button", { hasText: "Send" }).click();
    await card.waitFor({ state: "detached", timeout: 15_000 });
    // the server took the answer: the ask left its live state
    const end = Date.now() + 20_000;
    for (;;) {
      const live = (await wsCall(page, server.port, server.token, "live_state", {})).ok as { asks: unknown[] };
      if (live.asks.length === 0) break;
      if (Date.now() > end) throw new Error(`the answered ask stayed: ${JSON.stringify(live.asks)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  });
});

describe("a bot's library and routines", () => {
  let server: Served;
  let page: Page;
  let sent: Sent[];
  let seed: ReturnType<typeof seedBots>;

  beforeAll(async () => {
    seed = seedBots([
      { id: "l1", name: "Lou", order: 0, chat: true },
      { id: "l2", name: "Max", order: 1, chat: true },
    ]);
    // Twelve older documents each, so the libraries open ten at a time;
    // Lou's notes are the newest and come first.
    const old = new Date("2020-01-02T03:04:05Z");
    for (const id of ["l1", "l2"]) {
      mkdirSync(join(seed.folder(id), "docs"), { recursive: true });
      for (let n = 1; n <= 12; n++) {
        const file = join(seed.folder(id), "docs", `old-${n}.txt`);
        writeFileSync(file, `old ${n}\n`);
        utimesSync(file, old, old);
      }
    }
    writeFileSync(join(seed.folder("l1"), "docs", "notes.md"), "# Notes\n\nHello from the library.\n");
    const routine = (id: string, name: string, schedule: Record<string, unknown>) => ({
      id,
      botId: "l1",
      name,
      prompt: `Do ${name}.`,
      schedule,
      paused: false,
      created: "2026-01-02T03:04:05.678Z",
      nextRun: null,
      lastResult: null,
    });
    writeFileSync(
      join(seed.home, "routines.json"),
      JSON.stringify([
        routine("r1", "Triage", { everyMinutes: 90 }),
        routine("r2", "Digest", { everyMinutes: 120 }),
        routine("r3", "Sweep", { everyMinutes: 2880 }),
        routine("r4", "Standup", { days: [0, 1, 2, 3, 4], at: "09:00" }),
        routine("r5", "Review", { days: [0, 2], at: "09:00" }),
      ]),
    );
    server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    servers.push(server);
    ({ page, sent } = await open(server));
    await page.waitForSelector(`.bot-chat-page[data-selected="${seed.chat("l1")}"]`);
    await page.click('[aria-label="Toggle panel"]');
    await page.click('[data-panel-tab="more"]');
  });

  it("reads the routines' schedules", async () => {
    await page.waitForSelector(".bot-routines .routine");
    const whens = await page.$$eval(".bot-routines .routine-when", (n) => n.map((x) => x.textContent?.split(" · ")[0]));
    expect(whens).toEqual(["Every 90m", "Every 2h", "Every 2d", "Weekdays at 09:00", "Mon, Wed at 09:00"]);
  });

  it("edits a routine: Save changes only for a real change, the text as typed", async () => {
    await page.click('[aria-label="Edit Triage"]');
    const save = page.locator('.routine-editor button:has-text("Save changes")');
    await save.waitFor();
    expect(await save.isDisabled()).toBe(true);
    const name = page.locator(".routine-editor input");
    await name.fill("Triage ");
    expect(await save.isDisabled()).toBe(true);
    await name.fill("Morning triage ");
    expect(await save.isDisabled()).toBe(false);
    await shootInBothModes(page, "bot-routine-editor");
    await save.click();
    // The editor stays open, its edits cleared by the routine's new values.
    const stored = () => JSON.parse(readFileSync(join(seed.home, "routines.json"), "utf8")) as { id: string; name: string }[];
    await until(
      () =>
        stored()
          .find((r) => r.id === "r1")
          ?.name.trim() === "Morning triage",
      "the saved routine",
    );
    await page.waitForFunction(() => {
      const input = document.querySelector<HTMLInputElement>(".routine-editor input");
      const discard = [...document.querySelectorAll(".routine-editor button")].some((b) => b.textContent === "Discard");
      return input?.value.trim() === "Morning triage" && !discard;
    });
    expect(await save.isDisabled()).toBe(true);
    expect(await page.locator('.routine-editor button:has-text("Discard")').count()).toBe(0);
    expect(sent.find((s) => s.cmd === "update_routine")?.args).toEqual({ id: "r1", name: "Morning triage ", prompt: "Do Triage." });
    await page.click('.routine-editor button:has-text("Back")');
    await page.waitForSelector('.bot-routines .routine-name:has-text("Morning triage")');
  });

  it("shows ten library entries, ten more on Load more, remembered per chat", async () => {
    const rows = (n: number) => page.waitForFunction((want) => document.querySelectorAll(".bot-library .lib-row").length === want, n);
    const showChat = async (name: string, id: string) => {
      await page.click(`.sb-bot .sb-bot-name:has-text('${name}')`);
      await page.waitForSelector(`.bot-chat-page[data-selected="${seed.chat(id)}"]`);
      // Each chat keeps its own panel: open it on More where it is not.
      if (!(await page.locator('[data-panel-tab="more"]').count())) await page.click('[aria-label="Toggle panel"]');
      if (!(await page.locator(".bot-library").count())) await page.click('[data-panel-tab="more"]');
      await page.waitForSelector(".bot-library .lib-row");
    };
    await rows(10);
    await page.click('.bot-library button:has-text("Load more")');
    await rows(13);
    await showChat("Max", "l2");
    await rows(10);
    await showChat("Lou", "l1");
    await rows(13);
  });

  it("opens a Markdown document in the panel's reader and saves an edit through the documents store", async () => {
    await page.click('[aria-label="Open Notes"]');
    const reader = page.locator(".lib-reader");
    await reader.waitFor();
    await reader.locator(':text("Hello from the library.")').waitFor();
    expect(await reader.locator('button:has-text("Back")').count()).toBe(1);
    expect(await reader.locator('button[title="Reload"]').count()).toBe(1);
    await reader.locator('[role="radio"]:has-text("Edit")').click();
    await reader.locator("textarea").fill("# Notes\n\nEdited in the panel.\n");
    await reader.locator('button:has-text("Save")').click();
    await until(() => readFileSync(join(seed.folder("l1"), "docs", "notes.md"), "utf8").includes("Edited in the panel."), "the saved document");
    await reader.locator('button:has-text("Back")').click();
    await page.waitForSelector(".bot-library");
  });
});

describe("faces", () => {
  it("draws a grid of 48 faces in light and dark", async () => {
    const { createElement } = await import("react");
    const { renderToStaticMarkup } = await import("react-dom/server");
    const { BotFace } = await import("../src/bots/BotFace");
    const css = readFileSync(join(repoRoot, "web/src/bots/faces.css"), "utf8");
    const cells = Array.from({ length: 48 }, (_, n) =>
      renderToStaticMarkup(
        createElement(BotFace, {
          seed: n % 2 ? `task ${n}` : `bot-${n}`,
          avatar: n % 3 === 0 ? { shape: (["round", "cloud", "sun", "triangle"] as const)[n % 4], hue: [25, 145, 250, 340][n % 4] } : null,
          size: 56,
        }),
      ),
    ).join("");
    for (const mode of ["light", "dark"] as const) {
      const page = await browser.newPage({ viewport: { width: 640, height: 480 } });
      await page.setContent(
        `<!doctype html><style>${css} body{margin:16px;background:${mode === "dark" ? "#18181b" : "#ffffff"}} .grid{display:grid;grid-template-columns:repeat(8,64px);gap:12px}</style><div class="grid">${cells}</div>`,
      );
      expect(await page.$$eval(".face path.face-body", (n) => n.length)).toBe(48);
      await page.screenshot({ path: join(shotsDir(), `bot-faces-${mode}.png`) });
      await page.close();
    }
  });
});
