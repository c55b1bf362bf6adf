// The browser pane in an ordinary browser against the real headless server:
// with no native view the Browser tab shows its start page with the
// session's local servers, and a row or a typed address opens in a new tab.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { fakeClaudeEnv, seedHome, startFakeSession, type Seeded } from "./list_seed";

let browser: Browser;
let seed: Seeded;
let server: Served;
const id = "0190f0b0-0000-7000-8000-00000000b101";

beforeAll(async () => {
  browser = await openBrowser();
  seed = seedHome();
  server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (seed) removeHome(seed.home);
});

async function open(): Promise<{ page: Page; errors: string[] }> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  const page = await context.newPage();
  const { errors } = watchPage(page);
  await page.goto(server.address);
  await page.waitForSelector(".sb-row");
  return { page, errors };
}

describe("browser pane in a browser", () => {
  it("lists the session's server on the start page and opens rows and typed addresses in new tabs", async () => {
    const { page, errors } = await open();
    // The agent's own server: a child of its shell that answers pages, on a
    // port of the system's choosing that the agent answers (one chosen here
    // and let go could be taken by another test's server first).
    const sent = await startFakeSession(page, server.port, server.token, id, "http 0 127.0.0.1", seed.repo);
    expect(sent.ok).toBeTruthy();
    await page.click(`.sb-row[data-session="${id}"]`);
    const serving = page.locator(".tl-text", { hasText: /serving on \d+/ }).first();
    await serving.waitFor({ timeout: 20_000 });
    const port = Number(/serving on (\d+)/.exec((await serving.textContent()) ?? "")?.[1]);
    expect(port).toBeGreaterThan(0);

    await page.getByRole("button", { name: "Add a tab" }).click();
    await page.getByRole("menuitem", { name: "Browser" }).click();
    expect(await page.locator(".tab[aria-selected='true']").getAttribute("data-tab")).toBe("blank:1");
    const row = page.locator(`.bp-server[data-port="${port}"]`);
    await row.waitFor({ timeout: 20_000 });
    expect(await row.locator(".bp-row-title").textContent()).toBe(`localhost:${port}`);
    expect(await row.locator(".bp-badge").textContent()).toBe("this session");
    expect((await row.locator(".bp-muted").textContent())?.length).toBeGreaterThan(0);
    expect(await page.locator(".bp-section .bp-heading").first().textContent()).toBe("Running locally");
    await page.getByText("Search or enter a URL above, or open a link from the chat.").waitFor();
    // No native view here: no device sizes and no runtime card.
    expect(await page.getByRole("button", { name: "Device size" }).count()).toBe(0);
    expect(await page.locator(".bp-card").count()).toBe(0);

    // The side panel leaves servers to the start page: with them known, the
    // panel offers no More view for them.
    await page.getByRole("button", { name: "Toggle panel" }).click();
    await page.locator("[data-panel-tab]").first().waitFor();
    expect(await page.locator('[data-panel-tab="more"]').count()).toBe(0);
    expect(await page.locator(".side-panel .bp-server").count()).toBe(0);
    await page.getByRole("button", { name: "Toggle panel" }).click();

    const [opened] = await Promise.all([page.context().waitForEvent("page"), row.locator(".bp-row").click()]);
    await opened.waitForLoadState("domcontentloaded");
    expect(opened.url()).toBe(`http://localhost:${port}/`);
    await opened.close();

    // A typed local address opens over http in a new tab as well.
    const address = page.getByLabel("Address");
    await address.fill(`127.0.0.1:${port}/typed`);
    const [typed] = await Promise.all([page.context().waitForEvent("page"), address.press("Enter")]);
    await typed.waitForLoadState("domcontentloaded");
    expect(typed.url()).toBe(`http://127.0.0.1:${port}/typed`);
    await typed.close();
    // The blank tab stays where it was.
    expect(await page.locator(".tab[aria-selected='true']").getAttribute("data-tab")).toBe("blank:1");

    // With Diff and Files open, the button opens another browser tab at once.
    await page.getByRole("button", { name: "Diff", exact: true }).click();
    await page.locator(".tab[data-tab='changes']").waitFor();
    await page.getByRole("button", { name: "Add a tab" }).click();
    await page.getByRole("menuitem", { name: "Files" }).click();
    await page.getByRole("button", { name: "New tab", exact: true }).click();
    expect(await page.locator(".tab[aria-selected='true']").getAttribute("data-tab")).toBe("blank:2");
    expect(await page.locator(".tab[data-tab='blank:2'] .tab-label").textContent()).toBe("New tab");
    expect(errors.filter((e) => !e.includes("unknown command"))).toEqual([]);
  });
});
