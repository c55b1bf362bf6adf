import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";

let server: Served;
let browser: Browser;

beforeAll(async () => {
  server = await startServer();
  browser = await openBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (server) removeHome(server.home);
});

describe("the page from the headless server", () => {
  it("loads under its policy, with no referrer, and connects with the token", async () => {
    const page = await browser.newPage();
    const watched = watchPage(page);
    const response = await page.goto(server.address);
    expect(response?.status()).toBe(200);
    const headers = response!.headers();
    expect(headers["referrer-policy"]).toBe("no-referrer");
    expect(headers["content-security-policy"]).toContain("script-src 'self' 'sha256-");
    expect(headers["content-security-policy"]).toContain("frame-ancestors 'none'");
    expect(await page.title()).toBe("Nolm");
    await page.waitForSelector("[data-connection='open']");
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  it("runs no inline handler or inline script that reaches the page", async () => {
    const page = await browser.newPage();
    await page.goto(server.address);
    await page.waitForSelector("[data-connection='open']");
    const outcome = await page.evaluate(async () => {
      const w = window as unknown as Record<string, unknown>;
      document.body.insertAdjacentHTML("beforeend", '<img src="/nope.png" onerror="window.pwned = 1">');
      const script = document.createElement("script");
      script.textContent = "window.pwnedToo = 1";
      document.body.appendChild(script);
      await new Promise((r) => setTimeout(r, 300));
      return { handler: w.pwned ?? null, inline: w.pwnedToo ?? null };
    });
    expect(outcome).toEqual({ handler: null, inline: null });
    await page.close();
  });

  it("draws its text in the bundled faces, fetched from its own origin", async () => {
    const page = await browser.newPage();
    const fonts: string[] = [];
    page.on("request", (request) => {
      if (request.resourceType() === "font") fonts.push(request.url());
    });
    await page.goto(server.address);
    await page.waitForSelector("[data-connection='open']");
    const drawn = await page.evaluate(async () => {
      const code = document.createElement("code");
      code.textContent = "mono";
      document.body.appendChild(code);
      await document.fonts.load('14px "JetBrains Mono Variable"', "mono");
      await document.fonts.ready;
      const loaded = [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/["']/g, ""));
      return {
        body: getComputedStyle(document.body).fontFamily,
        code: getComputedStyle(code).fontFamily,
        loaded: [...new Set(loaded)].sort(),
      };
    });
    expect(drawn.body.startsWith('"Inter Variable"')).toBe(true);
    expect(drawn.code.startsWith('"JetBrains Mono Variable"')).toBe(true);
    expect(drawn.loaded).toEqual(["Inter Variable", "JetBrains Mono Variable"]);
    expect(fonts.length).toBeGreaterThan(0);
    for (const url of fonts) expect(url.startsWith(`http://127.0.0.1:${server.port}/assets/`)).toBe(true);
    await page.close();
  });

  it("answers a path that is not in the table with 404", async () => {
    const response = await fetch(`http://127.0.0.1:${server.port}/index.htm`);
    expect(response.status).toBe(404);
    expect(response.headers.get("referrer-policy")).toBe("no-referrer");
  });
});
