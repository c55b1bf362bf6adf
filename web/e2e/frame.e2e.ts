// The frame in Chromium against the real server: theme before the first
// paint, zoom, the link's failures and its reconnect after a restart.
import { spawn } from "node:child_process";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { canMakeNamespaces, newHome, newNamespace, openBrowser, pageAddress, removeHome, startServer, watchPage, type Served } from "./harness";

let browser: Browser;
const homes: string[] = [];

beforeAll(async () => {
  browser = await openBrowser();
});
afterAll(async () => {
  await browser?.close();
  homes.forEach(removeHome);
});

async function served(home?: string): Promise<Served> {
  const server = await startServer({ home });
  if (!homes.includes(server.home)) homes.push(server.home);
  return server;
}

const rootMarks = (page: Page) =>
  page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    mode: document.documentElement.dataset.mode,
    dark: document.documentElement.classList.contains("dark"),
    zoom: document.documentElement.style.zoom,
  }));

describe("themes and zoom", () => {
  it("draws the stored theme before the main script and keeps it over a reload", async () => {
    const server = await served();
    const context = await browser.newContext({ colorScheme: "light" });
    const page = await context.newPage();
    const watched = watchPage(page);
    await page.goto(server.address);
    await page.evaluate(() => {
      localStorage.setItem("ulo.theme", "cobalt2");
      localStorage.setItem("ulo.mode", "light");
    });
    // The marks as the boot script left them, before any module ran.
    await page.route("**/assets/*.js", (route) => route.abort());
    await page.reload();
    expect(await rootMarks(page)).toMatchObject({ theme: "cobalt2", mode: "dark", dark: true });
    await page.unroute("**/assets/*.js");
    await page.reload();
    await page.waitForSelector("[data-connection='open']");
    expect(await rootMarks(page)).toMatchObject({ theme: "cobalt2", mode: "dark", dark: true });
    await page.evaluate(() => localStorage.setItem("ulo.theme", "catppuccin"));
    await page.reload();
    expect(await rootMarks(page)).toMatchObject({ theme: "catppuccin", mode: "light", dark: false });
    expect(watched.errors.filter((e) => !e.includes("ERR_FAILED"))).toEqual([]);
    await context.close();
    await server.stop();
  });

  it("steps the zoom 1 → 1.15, stops at 3 and 0.5, keeps it over a reload; a stored 4 reads as 1", async () => {
    const server = await served();
    const page = await browser.newPage();
    await page.goto(server.address);
    await page.waitForSelector("[data-connection='open']");
    expect((await rootMarks(page)).zoom).toBe("1");
    await page.keyboard.press("Control+Equal");
    expect((await rootMarks(page)).zoom).toBe("1.15");
    for (let i = 0; i < 12; i++) await page.keyboard.press("Control+Equal");
    expect((await rootMarks(page)).zoom).toBe("3");
    await page.reload();
    expect((await rootMarks(page)).zoom).toBe("3");
    for (let i = 0; i < 12; i++) await page.keyboard.press("Control+Minus");
    expect((await rootMarks(page)).zoom).toBe("0.5");
    await page.keyboard.press("Control+0");
    expect((await rootMarks(page)).zoom).toBe("1");
    await page.evaluate(() => localStorage.setItem("ulo.zoom", "4"));
    await page.reload();
    expect((await rootMarks(page)).zoom).toBe("1");
    await page.close();
    await server.stop();
  });
});

describe("the link to the server", () => {
  it("shows a refusal of a wrong token", async () => {
    const server = await served();
    const page = await browser.newPage();
    await page.goto(pageAddress(server.port, "0".repeat(64)));
    await page.waitForSelector(".link-note");
    expect(await page.textContent(".link-note")).toBe("nolm-serve refused: wrong token");
    await page.close();
    await server.stop();
  });

  it.skipIf(!canMakeNamespaces())("says the link closed at a stop and reconnects to the server started again on its port", async () => {
    // Its own network, so that the usual port is surely free for both starts.
    const ns = await newNamespace();
    const home = newHome();
    homes.push(home);
    const nsBrowser = await openBrowser(ns.chromium);
    try {
      const server = await startServer({ home, namespace: ns });
      expect(server.port).toBe(7317);
      const page = await nsBrowser.newPage();
      await page.goto(server.address);
      await page.waitForSelector("[data-connection='open']");
      await server.stop();
      await page.waitForSelector("[data-connection='closed']");
      expect(await page.textContent(".link-note")).toMatch(/^(connection to nolm-serve closed|could not reach nolm-serve at ws:\/\/127.0.0.1:7317)$/);
      const again = await startServer({ home, namespace: ns });
      expect(again.port).toBe(7317);
      await page.waitForSelector("[data-connection='open']", { timeout: 10000 });
      expect(await page.$(".link-note")).toBeNull();
      await again.stop();
    } finally {
      await nsBrowser.close();
      ns.close();
    }
  });

  it.skipIf(!canMakeNamespaces())("fails visibly when the server came back on another port, and a reload of the new address works", async () => {
    const ns = await newNamespace();
    const home = newHome();
    homes.push(home);
    const nsBrowser = await openBrowser(ns.chromium);
    let blocker: ReturnType<typeof spawn> | null = null;
    try {
      const server = await startServer({ home, namespace: ns });
      const page = await nsBrowser.newPage();
      await page.goto(server.address);
      await page.waitForSelector("[data-connection='open']");
      await server.stop();
      // Something that is no server holds the old port: it takes each
      // connection and drops it.
      blocker = spawn(
        "nsenter",
        [
          `--net=/proc/${ns.pid}/ns/net`,
          "python3",
          "-c",
          "import socket\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n" +
            `s.bind(("127.0.0.1",${server.port}))\ns.listen()\nprint("up",flush=True)\n` +
            "while True:\n  c,_=s.accept()\n  c.close()\n",
        ],
        { stdio: ["ignore", "pipe", "inherit"] },
      );
      await new Promise((resolve) => blocker!.stdout!.once("data", resolve));
      const moved = await startServer({ home, namespace: ns });
      expect(moved.port).not.toBe(server.port);
      await page.waitForFunction(
        (address) => document.querySelector(".link-note")?.textContent === `could not reach nolm-serve at ${address}`,
        `ws://127.0.0.1:${server.port}`,
        { timeout: 15000 },
      );
      await page.goto(moved.address);
      await page.waitForSelector("[data-connection='open']");
      await moved.stop();
    } finally {
      blocker?.kill("SIGKILL");
      await nsBrowser.close();
      ns.close();
    }
  });
});

describe("what leaves the page", () => {
  it("sends no referrer with the page's own requests", async () => {
    const server = await served();
    const page = await browser.newPage();
    const referrers: (string | undefined)[] = [];
    page.on("request", (request) => {
      if (request.url() !== server.address) referrers.push(request.headers()["referer"]);
    });
    await page.goto(server.address);
    await page.waitForSelector("[data-connection='open']");
    expect(referrers.length).toBeGreaterThan(0);
    expect(referrers.filter((r) => r)).toEqual([]);
    await page.close();
    await server.stop();
  });
});
