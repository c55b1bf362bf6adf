// The list after the server restarts: the link comes back and the live
// state reloads what changed while the server was away. The page reaches the
// server through a loopback relay of the test's own, which follows the
// server to its new port, so the test needs no fixed port that another
// program on the machine might hold.
import { readFileSync, writeFileSync } from "node:fs";
import { createServer, connect, type AddressInfo, type Server, type Socket } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";

import { openBrowser, pageAddress, removeHome, startServer, type Served } from "./harness";
import { fakeClaudeEnv, seedHome } from "./list_seed";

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
  it("reloads the list from the live state after the server comes back", async () => {
    const seed = seedHome();
    homes.push(seed.home);
    const server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    servers.push(server);
    const via = await relay();
    via.target(server.port);
    const page = await browser.newPage();
    await page.goto(pageAddress(via.port, server.token));
    await page.waitForSelector(row(seed.ids.parent));

    await server.stop();
    const index = join(seed.home, "sessions", "index.json");
    const items = JSON.parse(readFileSync(index, "utf8"));
    items.find((i: { sessionId: string }) => i.sessionId === seed.ids.parent).title = "Renamed while away";
    writeFileSync(index, JSON.stringify(items));
    const again = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    servers.push(again);
    expect(again.token).toBe(server.token);
    via.target(again.port);
    await page.waitForFunction(
      (sel) => document.querySelector(sel)?.textContent === "Renamed while away",
      `${row(seed.ids.parent)} .sb-title`,
      { timeout: 15_000 },
    );
    via.close();
  }, 60_000);
});
