// Other machines above the composer, in Chromium against the real server
// with the machines' answers scripted on the page's link: a stopped sandbox
// and the message held while it wakes (put back once after a restart), the
// offline notice of a machine that is off, connecting or failing, a cloud
// task's start, and one whose project has no GitHub slug.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { newHome, openBrowser, removeHome, startServer, type Served } from "./harness";
import { shootInBothModes } from "./list_seed";

let browser: Browser;
let server: Served;
let home: string;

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

const hour = (n: number) => new Date(Date.now() - n * 3_600_000).toISOString();

interface Opened {
  page: Page;
  sent: { cmd: string; args: Record<string, unknown> }[];
  push: (event: string, payload: unknown) => void;
}

async function open(answers: Record<string, unknown>, context?: BrowserContext): Promise<Opened> {
  const ctx = context ?? (await browser.newContext({ viewport: { width: 1200, height: 860 } }));
  const page = await ctx.newPage();
  if (!context) page.once("close", () => void ctx.close().catch(() => {}));
  const sent: Opened["sent"] = [];
  let toPage: ((frame: string) => void) | null = null;
  await page.routeWebSocket(/./, (ws) => {
    const real = ws.connectToServer();
    toPage = (frame) => ws.send(frame);
    ws.onMessage((m) => {
      const call = typeof m === "string" && m.includes('"cmd"') ? JSON.parse(m) : null;
      if (call) sent.push({ cmd: call.cmd, args: call.args ?? {} });
      if (call && call.cmd in answers) {
        const a = answers[call.cmd];
        // "pending" never answers: the machine is still waking.
        if (a === "pending") return;
        const frame = a && typeof a === "object" && "err" in (a as object) ? { id: call.id, err: (a as { err: unknown }).err } : { id: call.id, ok: a ?? null };
        return ws.send(JSON.stringify(frame));
      }
      real.send(m);
    });
    real.onMessage((m) => ws.send(m));
  });
  await page.goto(server.address);
  await page.waitForSelector("[data-connection='open']");
  return { page, sent, push: (event, payload) => toPage?.(JSON.stringify({ event, payload })) };
}

const until = async (check: () => boolean | Promise<boolean>, what: string) => {
  const end = Date.now() + 20_000;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

const field = ".composer[data-new] .cmp-field";
const held = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem("ulo.boatHeld") ?? "[]") as { key: string | null; message: string }[]);

describe("machine notices", () => {
  it("holds a message for a stopped sandbox while it resumes, and a restart puts it back once", async () => {
    const answers = {
      list_servers: [
        {
          id: "boat",
          name: "sandbox",
          url: "wss://relay.nolm.dev/m/b",
          on: true,
          status: "disconnected",
          kind: "boat",
          boat: { phase: "stopped", warning: false },
        },
      ],
      list_projects: [{ path: "nolm://boat/home/u/app", name: "app", lastSelected: hour(1) }],
      resume_boat: "pending",
    };
    const context = await browser.newContext({ viewport: { width: 1200, height: 860 } });
    const { page, sent } = await open(answers, context);
    await page.waitForSelector(".cmp-slot[data-slot='pending'] [data-notice='sandbox']");
    expect(await page.textContent("[data-notice='sandbox'] .cmp-notice-text")).toBe("sandbox is stopped · Sending a message resumes it.");
    // The stopped notice takes the place of the offline one.
    expect(await page.locator(".cmp-slot[data-slot='general'] [data-notice='offline']").count()).toBe(0);
    await shootInBothModes(page, "machines-stopped");
    await page.fill(field, "hello there");
    await page.press(field, "Enter");
    await until(() => sent.some((c) => c.cmd === "resume_boat"), "the resume");
    expect(sent.find((c) => c.cmd === "resume_boat")?.args).toEqual({ id: "boat" });
    expect(await held(page)).toMatchObject([{ key: null, message: "hello there" }]);
    await page.close();

    // The window starts again before delivery: the text is back, the list empty.
    const again = await open(answers, context);
    await again.page.waitForFunction((sel) => (document.querySelector(sel) as HTMLTextAreaElement | null)?.value === "hello there", field);
    expect(await held(again.page)).toEqual([]);
    await again.page.close();
    const third = await open(answers, context);
    await third.page.waitForSelector(field);
    await third.page.waitForSelector("[data-notice='sandbox']");
    expect(await third.page.inputValue(field)).not.toContain("hello there\n\nhello there");
    expect(await held(third.page)).toEqual([]);
    await third.page.close();
    await context.close();
  });

  it("shows an away machine as off, reconnecting or failing, with the right button", async () => {
    const far = { id: "far", name: "buildbox", ssh: "ssh deploy@buildbox", on: false, status: "disconnected", kind: "linux" };
    const { page, sent, push } = await open({
      list_servers: [far],
      list_projects: [{ path: "nolm://far/home/u/site", name: "site", lastSelected: hour(1) }],
      set_server_on: null,
    });
    const notice = ".cmp-slot[data-slot='general'] [data-notice='offline']";
    await page.waitForSelector(`${notice} .cmp-notice-text:text-is('buildbox · turned off')`);
    await shootInBothModes(page, "machines-offline");
    await page.click(`${notice} button:text-is('Turn on')`);
    await until(() => sent.some((c) => c.cmd === "set_server_on"), "the switch");
    expect(sent.find((c) => c.cmd === "set_server_on")?.args).toEqual({ id: "far", on: true });
    push("servers_changed", [{ ...far, on: true, status: "connecting" }]);
    await page.waitForSelector(`${notice} [role='img'][aria-label='Reconnecting']`);
    expect(await page.textContent(`${notice} .cmp-notice-text`)).toBe("buildbox · Reconnecting…");
    expect(await page.locator(`${notice} button`).count()).toBe(0);
    push("servers_changed", [{ ...far, on: true, status: "disconnected", error: "lost the connection to ws://10.9.8.7:7000/ws" }]);
    await page.waitForSelector(`${notice} button:text-is('Try again')`);
    expect(await page.textContent(`${notice} .cmp-notice-text`)).toBe("buildbox · lost the connection to ws://10.9••••");
    await page.close();
  });

  it("lists a repository once and picks among the machines holding a checkout of it", async () => {
    const { page } = await open({
      list_servers: [
        { id: "bee", name: "bee", url: "ws://10.1.2.3:7000", on: true, status: "connected", kind: "linux" },
        { id: "cat", name: "cat", ssh: "ssh cat", on: true, status: "disconnected", error: "could not reach cat", kind: "linux" },
      ],
      list_projects: [
        { path: "/w/app", name: "app", remote: "git@github.com:acme/app.git", lastSelected: hour(1) },
        { path: "nolm://bee/home/u/app", name: "app", remote: "https://github.com/acme/app", lastSelected: hour(3) },
        { path: "nolm://cat/srv/app", name: "app", remote: "https://github.com/Acme/app/", lastSelected: hour(4) },
        { path: "nolm://cat/srv/notes", name: "notes", lastSelected: hour(5) },
      ],
    });
    const project = ".composer[data-new] button[aria-label='Project']";
    const server = ".composer[data-new] button[aria-label='Server']";
    await page.waitForSelector(`${server}:text-is('This machine')`);
    expect(await page.textContent(project)).toBe("app");
    await page.click(project);
    const entries = await page.$$eval(".cmp-menu-popover .cmp-item", (rows) =>
      rows.map((r) => ({
        label: r.querySelector(".cmp-item-label")?.textContent,
        hint: r.querySelector(".cmp-item-hint")?.textContent ?? null,
        off: (r as HTMLButtonElement).disabled,
      })),
    );
    expect(entries).toEqual([
      { label: "app", hint: null, off: false },
      { label: "notes", hint: "disconnected", off: true },
      { label: "Attach project…", hint: null, off: false },
    ]);
    await page.keyboard.press("Escape");

    await page.click(server);
    const machines = await page.$$eval(".cmp-menu-popover .cmp-item", (rows) =>
      rows.map((r) => ({
        label: r.querySelector(".cmp-item-label")?.textContent,
        hint: r.querySelector(".cmp-item-hint")?.textContent ?? null,
        off: (r as HTMLButtonElement).disabled,
        on: r.getAttribute("aria-checked"),
      })),
    );
    expect(machines).toEqual([
      { label: "This machine", hint: null, off: false, on: "true" },
      { label: "bee", hint: null, off: false, on: "false" },
      { label: "cat", hint: "disconnected", off: true, on: "false" },
    ]);
    await shootInBothModes(page, "machines-server-picker");
    await page.click(".cmp-menu-popover .cmp-item:has-text('bee')");
    await page.waitForSelector(`${server}:text-is('bee')`);
    expect(await page.textContent(project)).toBe("app-bee");
    await page.close();
  });

  it("starts a cloud machine for a project whose remote names a GitHub repository, holding the message meanwhile", async () => {
    const { page, sent } = await open({
      list_servers: [{ id: "cloud1", name: "Cloud", url: "wss://c", on: true, status: "connected", cloud: true, kind: "cloud" }],
      cloud_info: { on: true, keyed: true, error: null },
      // The remote as servers list it: the repository's identity.
      list_projects: [{ path: "nolm://cloud1/home/u/app", name: "app", remote: "github.com/acme/app", lastSelected: hour(1) }],
      start_cloud_machine: "pending",
    });
    await page.waitForSelector(field);
    await until(() => sent.some((c) => c.cmd === "cloud_info"), "the cloud state");
    await page.fill(field, "build it");
    await page.press(field, "Enter");
    const step = ".cmp-slot[data-slot='pending'] [data-notice='cloud-start']";
    await page.waitForSelector(`${step} .cmp-notice-text:text-is("Starting a cloud machine · This can take a minute. The task goes when it's up.")`);
    expect(await page.locator(`${step} [aria-label='Starting']`).count()).toBe(1);
    expect((await held(page)).map((h) => [h.key, h.message])).toEqual([[null, "build it"]]);
    expect(await page.inputValue(field)).toBe("");
    await shootInBothModes(page, "machines-cloud-starting");
    await page.close();
  });

  it("fails a cloud task at once when its project has no GitHub slug", async () => {
    const { page, sent } = await open({
      list_servers: [{ id: "cloud1", name: "Cloud", url: "wss://c", on: true, status: "connected", cloud: true, kind: "cloud" }],
      cloud_info: { on: true, keyed: true, error: null },
      list_projects: [{ path: "nolm://cloud1/home/u/app", name: "app", remote: "https://github.com/acme/app/extra", lastSelected: hour(1) }],
    });
    await page.waitForSelector(field);
    await until(() => sent.some((c) => c.cmd === "cloud_info"), "the cloud state");
    await page.fill(field, "build it");
    await page.press(field, "Enter");
    const failure = ".cmp-slot[data-slot='pending'] [data-notice='send-failure']";
    await page.waitForSelector(`${failure} :text-is('Cloud runs projects with a GitHub remote.')`);
    expect(sent.some((c) => c.cmd === "start_cloud_machine")).toBe(false);
    expect(await page.inputValue(field)).toBe("build it");
    expect(await held(page)).toEqual([]);
    await shootInBothModes(page, "machines-cloud-failure");
    await page.click(`${failure} button:text-is('Dismiss')`);
    await page.waitForSelector(failure, { state: "detached" });
    await page.close();
  });
});
