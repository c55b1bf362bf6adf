// The list after the server restarts: the link comes back and the live
// state reloads what changed while the server was away, and catches up the
// open session with what it said meanwhile. The page reaches the
// server through a loopback relay of the test's own, which follows the
// server to its new port, so the test needs no fixed port that another
// program on the machine might hold.
import { readFileSync, writeFileSync } from "node:fs";
import { createServer, connect, type AddressInfo, type Server, type Socket } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";

import { openBrowser, pageAddress, removeHome, startServer, type Served } from "./harness";
import { fakeClaudeEnv, fakeSessionMessage, seedHome, wsCall } from "./list_seed";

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

// Relays each connection to the current target port.
function relay(): Promise<{ port: number; target: (port: number) => void; close: () => void }> {
  let target = 0;
  const open = new Set<Socket>();
  const server: Server = createServer((inbound) => {
    const outbound = connect(target, "127.0.0.1");
    for (const s of [inbound, outbound]) {
      open.add(s);
      s.on("close", () => open.delete(s));
      s.on("error", () => {
        inbound.destroy();
        outbound.destroy();
      });
    }
    inbound.pipe(outbound);
    outbound.pipe(inbound);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({
        port: (server.address() as AddressInfo).port,
        target: (port) => (target = port),
        close: () => {
          for (const s of open) s.destroy();
          server.close();
        },
      });
    });
  });
}

describe("restart", () => {
  it("reloads the list from the live state after the server comes back, and catches up the open session", async () => {
    const seed = seedHome();
    homes.push(seed.home);
    const server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    servers.push(server);
    const via = await relay();
    via.target(server.port);
    const page = await browser.newPage();
    await page.goto(pageAddress(via.port, server.token));
    await page.waitForSelector(row(seed.ids.parent));
    const id = "0190f0a0-0000-7000-8000-0000000ca7c4";
    expect((await wsCall(page, via.port, server.token, "send_msg", fakeSessionMessage(id, "first words", seed.repo, true))).ok).toBeTruthy();
    await page.waitForSelector(`${row(id)} .sb-mark[data-mark="Unread"]`, { timeout: 15_000 });
    await page.click(row(id));
    await page.waitForSelector('.ub-text:text-is("first words")');

    await server.stop();
    // Nothing answers through the relay until it follows the new server (which
    // may come back on the same port).
    via.target(0);
    const index = join(seed.home, "sessions", "index.json");
    const items = JSON.parse(readFileSync(index, "utf8"));
    items.find((i: { sessionId: string }) => i.sessionId === seed.ids.parent).title = "Renamed while away";
    writeFileSync(index, JSON.stringify(items));
    const again = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    servers.push(again);
    expect(again.token).toBe(server.token);
    // the session goes on while the page cannot reach the server
    const other = await browser.newPage();
    await other.goto(`http://127.0.0.1:${again.port}/icon.svg`);
    expect((await wsCall(other, again.port, again.token, "send_msg", fakeSessionMessage(id, "while away", seed.repo, false))).ok).toBeTruthy();
    for (let n = 0; n < 100; n++) {
      const stored = await wsCall(other, again.port, again.token, "session_index_item", { sessionId: id });
      if ((stored.ok as { status: string }).status !== "in_progress") break;
      await new Promise((r) => setTimeout(r, 100));
    }
    await other.close();
    expect(await page.$('.ub-text:text-is("while away")')).toBeNull();

    via.target(again.port);
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === "Renamed while away", `${row(seed.ids.parent)} .sb-title`, {
      timeout: 15_000,
    });
    await page.waitForSelector('.ub-text:text-is("while away")', { timeout: 15_000 });
    via.close();
  }, 60_000);
});
