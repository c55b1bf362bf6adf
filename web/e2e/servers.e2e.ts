// The Servers tab in Chromium against the real headless server: this
// machine's row, its remote-access pills and mode choice, and (with the
// machine's answers scripted on the page's link) the organisation sections,
// a pending link, the turn-off question and the pairing popover, whose QR is
// only ever an image of a blob address and whose token never reaches the page.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { newHome, openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { shootInBothModes } from "./list_seed";

let browser: Browser;
let server: Served;
let home: string;

const TOKEN = "5eed".repeat(16);
// Script and an outside load in the machine's SVG: neither may happen.
const QR = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><script>window.parent.__qrRan = 1</script><image href="http://127.0.0.1:9/leak.png" width="1" height="1"/><rect width="10" height="10" fill="black"/></svg>`;

beforeAll(async () => {
  browser = await openBrowser();
  home = newHome();
  server = await startServer({ home });
});
afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (home) removeHome(home);
});

// Answers given in place of the server's, and the calls the page made.
async function open(answers: Record<string, unknown> = {}): Promise<{ page: Page; sent: { cmd: string; args: unknown }[] }> {
  const context = await browser.newContext({ viewport: { width: 1200, height: 860 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: `http://127.0.0.1:${server.port}` });
  const page = await context.newPage();
  page.once("close", () => void context.close().catch(() => {}));
  const sent: { cmd: string; args: unknown }[] = [];
  await page.routeWebSocket(/./, (ws) => {
    const real = ws.connectToServer();
    ws.onMessage((m) => {
      const call = typeof m === "string" && m.includes('"cmd"') ? JSON.parse(m) : null;
      if (call) sent.push({ cmd: call.cmd, args: call.args });
      if (call && call.cmd in answers) {
        const a = answers[call.cmd];
        const frame = a && typeof a === "object" && "err" in (a as object) ? { id: call.id, err: (a as { err: string }).err } : { id: call.id, ok: a };
        return ws.send(JSON.stringify(frame));
      }
      real.send(m);
    });
    real.onMessage((m) => ws.send(m));
  });
  await page.goto(server.address);
  await page.waitForSelector("[data-connection='open']");
  await page.keyboard.press("Control+Comma");
  await page.waitForSelector('.st-content[data-tab="servers"]');
  await page.waitForSelector('.sv-row[data-server="local"]');
  return { page, sent };
}

const until = async (check: () => boolean | Promise<boolean>, what: string) => {
  const end = Date.now() + 20_000;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

describe("the Servers tab", () => {
  it("shows this machine with its notes, and a refused remote start in its row", async () => {
    const { page, sent } = await open();
    const watched = watchPage(page);
    expect(await page.textContent('.sv-row[data-server="local"] .sv-name')).toBe("This machine");
    expect(await page.textContent(".sv-section h3")).toBe("No organization");
    expect(await page.textContent(".sv-section .sv-disc")).toBe("N");
    const notes = await page.$$eval(".st-notes li", (els) => els.map((e) => e.textContent));
    expect(notes).toEqual([
      "Shared servers go down when the server sharing them is off",
      "End-to-end encrypted",
      "You can also ask your bot to add servers",
      "Tailscale setup guide",
    ]);
    await page.waitForSelector(".st-tool button:text-is('Add server')");
    // Off: no sharing pill; pressing Remote offers the modes.
    const remote = page.locator(".sv-row[data-server='local'] .st-pill", { hasText: "Remote" });
    await remote.waitFor();
    expect(await remote.getAttribute("aria-pressed")).toBe("false");
    expect(await page.locator(".st-pill", { hasText: "Share servers" }).count()).toBe(0);
    await remote.click();
    await page.waitForSelector("[aria-label='Remote access mode'] button:has-text('Nolm relay')");
    expect(await page.locator("[aria-label='Remote access mode'] button", { hasText: "Tailscale" }).count()).toBe(1);
    await page.click("[aria-label='Remote access mode'] button:has-text('Nolm relay')");
    // This build's remote access refuses: the old state comes back with why.
    await page.waitForSelector(".sv-row[data-server='local'] .st-row-error:has-text('remote access is not available in this build yet.')");
    expect(await remote.getAttribute("aria-pressed")).toBe("false");
    expect(sent.find((c) => c.cmd === "set_remote_access")?.args).toEqual({ on: true, tailscale: false });
    // The Tailscale guide, with its prompt.
    await page.click(".st-notes button:text-is('Tailscale setup guide')");
    await page.waitForSelector("[role='dialog'] h3:text-is('Set up Tailscale')");
    expect(await page.$$eval(".sv-steps > li", (els) => els.length)).toBe(5);
    await page.click("[role='dialog'] button:text-is('Copy agent prompt')");
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())).includes("--operator=$USER"), "the prompt on the clipboard");
    expect((await page.evaluate(() => navigator.clipboard.readText())).split("\n")[0]).toBe(
      "Set up Tailscale on this machine so the Nolm server on it can be reached over my tailnet.",
    );
    await page.keyboard.press("Escape");
    await page.waitForSelector("[role='dialog'] h3:text-is('Set up Tailscale')", { state: "detached" });
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  it("groups by organisation, shows a pending link, and asks before turning off the address it is reached by", async () => {
    const { page, sent } = await open({
      org_link_state: { linked: true, org: { id: "o-acme", name: "acme" }, site: "https://org.example" },
      get_remote_access: { on: true, tailscale: false, address: `wss://127.0.0.1/m/abc` },
      share_machines: { on: false },
      set_share_machines: { on: true },
      set_remote_access: { on: false, tailscale: false },
    });
    await page.waitForSelector(".sv-section h3:text-is('acme')");
    expect(await page.textContent(".sv-section .sv-disc")).toBe("A");
    expect(await page.getAttribute(".sv-section .sv-disc", "data-colour")).toMatch(/^(blue|orange|emerald|violet|pink|cyan)$/);
    // Sharing shows while on, flips at once.
    const share = page.locator(".st-pill", { hasText: "Share servers" });
    await share.waitFor();
    expect(await share.getAttribute("title")).toBe("Reach other servers in this organization through this machine");
    await share.click();
    await until(async () => (await share.getAttribute("aria-pressed")) === "true", "sharing on");
    expect(await page.getAttribute(".st-pill:has-text('Remote')", "title")).toBe("Nolm relay");
    // The page is served from 127.0.0.1, the address remote access names.
    await page.click(".st-pill:has-text('Remote')");
    await page.waitForSelector(".st-inline-confirm:has-text(\"This drops Nolm's connection to it.\")");
    expect(sent.some((c) => c.cmd === "set_remote_access")).toBe(false);
    await page.click(".st-inline-confirm button:text-is('Turn off')");
    await until(() => sent.some((c) => c.cmd === "set_remote_access"), "the turn-off");
    expect(sent.find((c) => c.cmd === "set_remote_access")?.args).toEqual({ on: false });
    // The filter lists the organisation and the rest.
    await page.click("[aria-label='Organization filter']");
    const items = await page.$$eval("[role='menu'][aria-label='Organization filter'] [role^='menuitem']", (els) => els.map((e) => e.textContent));
    expect(items).toEqual(["All organizations✓", "Aacme", "No organization", "New organization"]);
    await page.click("[role='menu'] [role^='menuitem']:has-text('No organization')");
    await page.waitForSelector(".sv-section", { state: "detached" });
    await page.close();

    const pending = await open({ org_link_state: { linked: false, pending: true, code: "WXYZ-1234" } });
    await pending.page.waitForSelector(".sv-row[data-server='local'] .sv-detail:text-is('Waiting for approval in the browser · WXYZ-1234')");
    await pending.page.click(".sv-row[data-server='local'] button:text-is('Cancel')");
    await until(() => pending.sent.some((c) => c.cmd === "org_link_cancel"), "the cancel");
    await pending.page.close();
  });

  it("pairs a device from an image of the QR, and copies a token that the page never holds", async () => {
    const { page } = await open({
      get_remote_access: { on: true, tailscale: false, address: "wss://relay.example.dev/m/abc" },
      share_machines: { on: false },
      remote_access_qr: QR,
      remote_access_token: TOKEN,
    });
    const logged: string[] = [];
    page.on("console", (m) => logged.push(m.text()));
    await page.click("button:text-is('Connect a device')");
    const img = page.locator("[role='dialog'][aria-label='Connect a device'] img[alt='Pairing QR code']");
    await img.waitFor();
    expect(await img.getAttribute("src")).toMatch(/^blob:/);
    await until(() => img.evaluate((el) => (el as HTMLImageElement).complete), "the image drawn");
    expect(await page.textContent(".sv-popover")).toContain("wss://rela••••");
    await page.click(".sv-popover button:text-is('Copy token')");
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === TOKEN, "the token on the clipboard");
    await page.waitForSelector(".sv-popover button:text-is('✓')");
    const html = await page.evaluate(() => document.documentElement.outerHTML);
    expect(html).not.toContain(TOKEN);
    expect(html).not.toContain("__qrRan");
    expect(await page.evaluate(() => (window as unknown as { __qrRan?: number }).__qrRan)).toBeUndefined();
    expect(logged.join("\n")).not.toContain(TOKEN);
    await page.click(".sv-popover button:text-is('Copy address')");
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === "wss://relay.example.dev/m/abc", "the address");
    await shootInBothModes(page, "servers-pairing");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".sv-popover", { state: "detached" });
    await shootInBothModes(page, "servers-tab");
    await page.close();
  });
});
