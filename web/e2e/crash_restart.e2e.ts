// A page open through a crash of its server: killed in the middle of two
// turns the page saw start, the server is started again on the same data
// directory. It takes back the port it had chosen itself, although the
// page's connection to the killed one is still closing, so the page finds
// it again on its own, and the page then shows both turns ended, without a
// reload.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import type { Browser } from "playwright-core";

import { openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { fakeClaudeEnv, fakeSessionMessage, seedHome, sessionItem, wsCall } from "./list_seed";
import { Log } from "../src/session/fixtures";

let browser: Browser;
const servers: Served[] = [];
const homes: string[] = [];

beforeAll(async () => {
  browser = await openBrowser();
});

afterAll(async () => {
  await browser?.close();
  for (const s of servers) await s.stop();
  for (const h of homes) removeHome(h);
});

const row = (id: string) => `.sb-row[data-session="${id}"]`;

describe("a server killed mid-turn", () => {
  it("comes back on the port it chose, and the open page shows its turns ended without a reload", async () => {
    const seed = seedHome();
    homes.push(seed.home);
    // The harness's servers choose their own port: no usual port is tried.
    const server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    servers.push(server);
    const page = await browser.newPage();
    const { errors } = watchPage(page);
    await page.goto(server.address);
    await page.waitForSelector(row(seed.ids.parent));
    await page.evaluate(() => ((window as unknown as { kept: boolean }).kept = true));

    const running = ["0190f0a0-0000-7000-8000-0000000c7a51", "0190f0a0-0000-7000-8000-0000000c7a52"];
    for (const id of running) {
      expect((await wsCall(page, server.port, server.token, "send_msg", fakeSessionMessage(id, "hang", seed.repo, true))).ok).toBeTruthy();
      await page.waitForSelector(`${row(id)} .sb-working`, { timeout: 15_000 });
    }
    await page.click(row(running[0]));
    await page.getByRole("button", { name: "Stop" }).waitFor();

    await server.stop("SIGKILL");
    await page.waitForSelector("[data-connection]:not([data-connection='open'])", { timeout: 15_000 });
    // Unheard, the rows show their last known state (the turns as they ran) beside the warning.
    for (const id of running) {
      await page.waitForSelector(`${row(id)}[data-dim='away'] .sb-away`, { timeout: 15_000 });
      expect(await page.$(`${row(id)} .sb-working`)).not.toBeNull();
    }
    await page.getByRole("button", { name: "Stop" }).waitFor({ state: "detached" });
    const again = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    servers.push(again);
    expect(again.port).toBe(server.port);

    await page.waitForSelector("[data-connection='open']", { timeout: 30_000 });
    for (const id of running) {
      await page.waitForSelector(`${row(id)} .sb-working`, { state: "detached", timeout: 30_000 });
      await page.waitForSelector(`${row(id)} .sb-away`, { state: "detached", timeout: 30_000 });
    }
    await page.getByRole("button", { name: "Stop" }).waitFor({ state: "detached" });
    expect(await page.evaluate(() => (window as unknown as { kept?: boolean }).kept)).toBe(true);
    // Chromium tells each attempt that failed while the server was away: refused, or reset where it
    // reached a listening queue as its server went (seen about once in ten runs on a loaded machine).
    expect(errors.filter((e) => !/^WebSocket connection to .* net::ERR_CONNECTION_(REFUSED|RESET)$/.test(e))).toEqual([]);
    await page.close();
  }, 120_000);

  it("comes back on another port: the open page shows the turn as last known with the link's reason, and says where to look", async () => {
    const seed = seedHome();
    homes.push(seed.home);
    const server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    servers.push(server);
    const page = await browser.newPage();
    await page.goto(server.address);
    const id = "0190f0a0-0000-7000-8000-0000000c7a53";
    expect((await wsCall(page, server.port, server.token, "send_msg", fakeSessionMessage(id, "hang", seed.repo, true))).ok).toBeTruthy();
    await page.waitForSelector(`${row(id)} .sb-working`, { timeout: 15_000 });

    await server.stop("SIGKILL");
    // Its port taken meanwhile, the server starts again on another one.
    const holder = createServer();
    await new Promise<void>((resolve, reject) => {
      holder.once("error", reject);
      holder.listen(server.port, "127.0.0.1", () => resolve());
    });
    try {
      const again = await startServer({ home: seed.home, env: fakeClaudeEnv() });
      servers.push(again);
      expect(again.port).not.toBe(server.port);
    } finally {
      holder.close();
    }
    await page.waitForSelector(`${row(id)}[data-dim='away'] .sb-away`, { timeout: 15_000 });
    expect(await page.$(`${row(id)} .sb-working`)).not.toBeNull();
    expect(await page.textContent(".link-hint")).toContain("another port");
    // The warning says the link's own reason as it stands, and nothing after it.
    const warning = await page.getAttribute(`${row(id)} .sb-away`, "title");
    expect(warning).toMatch(/nolm-serve/);
    expect(warning).not.toMatch(/·/);
    await page.close();
  }, 120_000);
});

describe("a server down under a bot's chat", () => {
  it("keeps the chat's last known messages, says the server cannot be reached and shows no turn running, as the tasks do", async () => {
    const seed = seedHome();
    homes.push(seed.home);
    const botId = "0190f0a0-bbbb-7000-8000-0000000c7a60";
    const chatId = "0190f0a0-0000-7000-8000-0000000c7a61";
    const folder = join(seed.home, "bots", botId);
    mkdirSync(folder, { recursive: true, mode: 0o700 });
    writeFileSync(join(seed.home, "bots", ".nolm-bot-made"), "");
    writeFileSync(join(seed.home, "bots.json"), JSON.stringify([{ id: botId, name: "Ada", path: folder, order: 0, created: "2026-01-02T03:04:05.678+00:00" }]));
    const index = join(seed.home, "sessions", "index.json");
    const items = JSON.parse(readFileSync(index, "utf8")) as unknown[];
    items.push(sessionItem(chatId, folder, { title: "Morning", modified: new Date().toISOString() }));
    writeFileSync(index, JSON.stringify(items), { mode: 0o600 });
    const chat = new Log(chatId);
    chat.user("What is on today?");
    chat.text("Two reviews and the release notes.");
    chat.done("Two reviews and the release notes.");
    writeFileSync(join(seed.home, "sessions", `${chatId}.jsonl`), chat.lines(), { mode: 0o600 });
    const server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    servers.push(server);
    const page = await browser.newPage();
    await page.goto(server.address);
    await page.click(`.sb-bot[data-bot="${botId}"]`);
    const shown = ["What is on today?", "Two reviews and the release notes.", "hang"].map((t) => `.bot-chat-page :text-is("${t}")`);
    await page.waitForSelector(shown[1]);
    // a turn the page sees start, cut by the kill
    expect((await wsCall(page, server.port, server.token, "send_msg", fakeSessionMessage(chatId, "hang", folder, false))).ok).toBeTruthy();
    await page.waitForSelector(".bot-chat-page .bc-working");
    expect(await page.$(".bot-chat-page .bc-away")).toBeNull();

    await server.stop("SIGKILL");
    await page.waitForSelector(`${row(seed.ids.parent)}[data-dim='away'] .sb-away`, { timeout: 15_000 });
    await page.waitForSelector(".bot-chat-page .bc-away", { timeout: 15_000 });
    // The link's reason as it stands: closed at once, unreachable once a retry failed.
    expect(await page.textContent(".bot-chat-page .bc-away")).toMatch(
      /^(connection to nolm-serve closed|could not reach nolm-serve at .*) · last known state$/,
    );
    await page.waitForSelector(".bot-chat-page .bc-working", { state: "detached" });
    for (const text of shown) expect(await page.isVisible(text), text).toBe(true);

    const again = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    servers.push(again);
    await page.waitForSelector("[data-connection='open']", { timeout: 30_000 });
    await page.waitForSelector(".bot-chat-page .bc-away", { state: "detached", timeout: 30_000 });
    for (const text of shown.slice(0, 2)) expect(await page.isVisible(text), text).toBe(true);
    await page.close();
  }, 120_000);
});
