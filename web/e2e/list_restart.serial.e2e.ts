// The list after a restart of the server on its usual port: the link comes
// back and the live state reloads what changed while it was away. Run alone
// (nothing else may take port 7317 meanwhile).
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";

import { openBrowser, removeHome, startServer, type Served } from "./harness";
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

describe("restart and tokens", () => {
  it("reloads the list from the live state after the server comes back", async () => {
    const seed = seedHome();
    homes.push(seed.home);
    const server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    servers.push(server);
    expect(server.port).toBe(7317);
    const page = await browser.newPage();
    await page.goto(server.address);
    await page.waitForSelector(row(seed.ids.parent));
    await server.stop();
    const index = join(seed.home, "sessions", "index.json");
    const items = JSON.parse(readFileSync(index, "utf8"));
    items.find((i: { sessionId: string }) => i.sessionId === seed.ids.parent).title = "Renamed while away";
    writeFileSync(index, JSON.stringify(items));
    const again = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    servers.push(again);
    expect(again.port).toBe(server.port);
    await page.waitForFunction(
      (sel) => document.querySelector(sel)?.textContent === "Renamed while away",
      `${row(seed.ids.parent)} .sb-title`,
      { timeout: 15_000 },
    );
  }, 60_000);
});
