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

  it("answers a path that is not in the table with 404", async () => {
    const response = await fetch(`http://127.0.0.1:${server.port}/index.htm`);
    expect(response.status).toBe(404);
    expect(response.headers.get("referrer-policy")).toBe("no-referrer");
  });
});
