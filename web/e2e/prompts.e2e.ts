// The app's own prompts in Chromium against the real headless server and a
// fake product website on loopback: the Changelog and About tabs, the
// release notes, and the break reminder on a test clock.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { shotsDir } from "./list_seed";
import { newHome, openBrowser, removeHome, startFakeSite, startServer, watchPage, type FakeSite, type Served } from "./harness";

let browser: Browser;
const homes: string[] = [];
const servers: Served[] = [];
let site: FakeSite;
let answer: { status: number; body: unknown } = { status: 200, body: [] };

const item = (title: string, highlight?: Record<string, unknown>) => ({
  title,
  body: "First paragraph.\n\nSecond with `code` and **bold**.",
  media: [],
  highlight,
});
const RELEASES = [
  { version: "0.36.0", date: "2026-01-05", sections: [{ kind: "new", items: [item("Old release")] }] },
  { version: "0.37.5", date: "2026-02-01", notify: true, sections: [{ kind: "improved", items: [item("Faster lists")] }] },
  {
    version: "0.38.0",
    date: "2026-03-02",
    sections: [
      {
        kind: "new",
        items: [
          item("**Settings** page", { apps: ["desktop"] }),
          item("Break reminders", { apps: ["desktop"] }),
          item("Reach it from your phone", {
            apps: ["desktop"],
            required: "remote-access",
            otherwise: "Remote access is here",
            action: { label: "Set it up", target: "settings/servers" },
          }),
        ],
      },
      { kind: "fixed", items: [item("A crash on start")] },
    ],
  },
  { version: "0.38.1-beta.2", beta: true, date: "2026-03-09", sections: [{ kind: "new", items: [item("Beta goodies", { apps: ["desktop"] })] }] },
  { version: "0.39.0", date: "2026-04-01", sections: [{ kind: "new", items: [item("From the future", { apps: ["desktop"] })] }] },
];

beforeAll(async () => {
  browser = await openBrowser();
  site = await startFakeSite((path, res) => {
    if (path !== "/changelog.json") {
      res.statusCode = 404;
      return res.end("{}");
    }
    res.statusCode = answer.status;
    res.end(JSON.stringify(answer.body));
  });
});
afterAll(async () => {
  await browser?.close();
  for (const s of servers) await s.stop();
  homes.forEach(removeHome);
  await site?.close();
});

async function served(options: { home?: string; analytics?: boolean } = {}): Promise<Served> {
  const server = await startServer({ home: options.home, analytics: options.analytics, env: { NOLM_SITE_URL: site.url } });
  servers.push(server);
  if (!homes.includes(server.home)) homes.push(server.home);
  return server;
}

async function open(server: Served, prefs: Record<string, string> = {}, setup?: (page: Page) => Promise<void>): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1200, height: 860 } });
  await setup?.(page);
  const init = Object.entries(prefs)
    .map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(v)});`)
    .join("\n");
  if (init) await page.addInitScript(`if (!sessionStorage.getItem("seeded")) { ${init} sessionStorage.setItem("seeded", "1"); }`);
  await page.goto(server.address);
  await page.waitForSelector("[data-connection='open']");
  return page;
}

async function openTab(page: Page, tab: string) {
  if (!(await page.$(".settings-page"))) await page.keyboard.press("Control+Comma");
  await page.click(`[role="tab"][data-tab="${tab}"]`);
}

describe("the Changelog tab", () => {
  it("shows beta releases only on the beta channel, renders the items, and offers Try again after a failure", async () => {
    const server = await served();
    answer = { status: 200, body: RELEASES };
    const page = await open(server);
    const watched = watchPage(page);
    await openTab(page, "changelog");
    await page.waitForSelector('.st-release[data-version="0.38.0"]');
    const versions = () => page.$$eval(".st-release", (r) => r.map((x) => x.getAttribute("data-version")));
    // In the order the document lists them.
    expect(await versions()).toEqual(["0.36.0", "0.37.5", "0.38.0", "0.39.0"]);
    const release = page.locator('.st-release[data-version="0.38.0"]');
    expect(await release.locator("h4").allTextContents()).toEqual(["New", "Fixed"]);
    expect(await release.locator("code").first().textContent()).toBe("code");
    expect(await release.locator("strong").first().textContent()).toBe("Settings");
    expect(await page.textContent(".st-tab-body")).toContain("0.38.0 · Mar 2, 2026");
    await page.close();

    const beta = await open(server, { "ulo.updateChannel": '"beta"' });
    await openTab(beta, "changelog");
    await beta.waitForSelector('.st-release[data-version="0.38.1-beta.2"]');
    await beta.close();

    answer = { status: 500, body: {} };
    const failing = await open(server);
    await openTab(failing, "changelog");
    await failing.waitForSelector("text=Couldn't load the changelog.");
    answer = { status: 200, body: RELEASES };
    await failing.click("button:text('Try again')");
    await failing.waitForSelector('.st-release[data-version="0.36.0"]');
    await failing.close();
    expect(watched.errors.filter((e) => !e.includes("500"))).toEqual([]);
  });
});

describe("the About tab's analytics switch", () => {
  it("is off and disabled under NOLM_NO_ANALYTICS; without it the switch takes and holds over a restart, nothing leaving loopback", async () => {
    const locked = await served();
    let page = await open(locked);
    await openTab(page, "about");
    await page.waitForSelector("text=Turned off by NOLM_NO_ANALYTICS.");
    const toggle = page.locator('.st-row:has-text("Share usage analytics") [role="switch"]');
    expect(await toggle.getAttribute("aria-checked")).toBe("false");
    expect(await toggle.isDisabled()).toBe(true);
    await page.close();

    const home = newHome();
    homes.push(home);
    let free = await served({ home, analytics: true });
    const outside: string[] = [];
    const watchRequests = (p: Page) =>
      p.on("request", (r) => {
        const url = new URL(r.url());
        // blob: and data: addresses are the page's own
        if (!/^(https?|wss?):$/.test(url.protocol)) return;
        if (url.hostname !== "127.0.0.1" && url.hostname !== "localhost") outside.push(r.url());
      });
    page = await open(free, {}, async (p) => {
      watchRequests(p);
    });
    await openTab(page, "about");
    const freeToggle = page.locator('.st-row:has-text("Share usage analytics") [role="switch"]');
    await page.waitForFunction(() => !document.querySelector('.st-row [role="switch"][disabled]'));
    const before = await freeToggle.getAttribute("aria-checked");
    await freeToggle.click();
    const after = before === "true" ? "false" : "true";
    await page.waitForFunction(
      (want) =>
        [...document.querySelectorAll(".st-row")]
          .find((r) => r.textContent?.includes("Share usage analytics"))
          ?.querySelector('[role="switch"]')
          ?.getAttribute("aria-checked") === want,
      after,
    );
    expect(await page.$("text=Turned off by NOLM_NO_ANALYTICS.")).toBeNull();
    await page.close();
    await free.stop();
    servers.splice(servers.indexOf(free), 1);
    free = await served({ home, analytics: true });
    page = await open(free, {}, async (p) => {
      watchRequests(p);
    });
    await openTab(page, "about");
    await page.waitForFunction(() => !document.querySelector('.st-row [role="switch"][disabled]'));
    expect(await page.locator('.st-row:has-text("Share usage analytics") [role="switch"]').getAttribute("aria-checked")).toBe(after);
    await page.close();
    expect(outside).toEqual([]);
  });
});

describe("the page's analytics client", () => {
  it("sets the person's properties at the service the app names, under the page's policy, and sends nothing once the switch is off", async () => {
    // The analytics service on loopback: each JSON body it was sent.
    const bodies: Record<string, unknown>[] = [];
    let arrived: () => void = () => {};
    const service = await startFakeSite((_path, res, req) => {
      res.setHeader("Access-Control-Allow-Headers", "Content-Type");
      res.setHeader("Access-Control-Allow-Methods", "POST");
      if (req.method === "OPTIONS") {
        res.statusCode = 204;
        return res.end();
      }
      let text = "";
      req.on("data", (chunk: Buffer) => (text += chunk.toString()));
      req.on("end", () => {
        bodies.push(JSON.parse(text) as Record<string, unknown>);
        arrived();
        res.end("{}");
      });
    });
    const pageSets = () => bodies.filter((b) => b.event === "$set");
    const server = await startServer({
      analytics: true,
      env: { NOLM_SITE_URL: site.url, NOLM_ANALYTICS_KEY: "phc_e2e", NOLM_ANALYTICS_URL: service.url },
    });
    servers.push(server);
    homes.push(server.home);
    const page = await open(server);
    const watched = watchPage(page);
    while (pageSets().length === 0) await new Promise<void>((r) => (arrived = r));
    const [set] = pageSets();
    const settings = JSON.parse(readFileSync(join(server.home, "settings.json"), "utf8")) as { installId: string };
    expect(set.api_key).toBe("phc_e2e");
    expect(set.distinct_id).toBe(settings.installId);
    expect((set.properties as { $set: Record<string, unknown> }).$set).toMatchObject({ source: "app", session_count: 0 });

    // Off: the client opts out; a reload with analytics off loads none.
    await openTab(page, "about");
    const toggle = page.locator('.st-row:has-text("Share usage analytics") [role="switch"]');
    await page.waitForFunction(() => !document.querySelector('.st-row [role="switch"][disabled]'));
    if ((await toggle.getAttribute("aria-checked")) === "true") await toggle.click();
    await page.waitForFunction(
      () =>
        [...document.querySelectorAll(".st-row")]
          .find((r) => r.textContent?.includes("Share usage analytics"))
          ?.querySelector('[role="switch"]')
          ?.getAttribute("aria-checked") === "false",
    );
    await page.reload();
    await page.waitForSelector("[data-connection='open']");
    expect(pageSets()).toHaveLength(1);
    expect(watched.errors).toEqual([]);
    await page.close();
    await service.close();
  });
});

describe("the release notes", () => {
  it("shows the highlights of every unseen release up to the running one; a remote-access highlight with access off has its otherwise title and no action", async () => {
    const server = await served();
    answer = { status: 200, body: RELEASES };
    const page = await open(server, { "ulo.changelogSeen": '"0.37.0"' });
    await page.waitForSelector(".rn-page");
    expect(await page.textContent(".rn-page h1")).toBe("3 new things in Nolm.");
    const titles = await page.$$eval(".rn-tile h3", (h) => h.map((x) => x.textContent));
    expect(titles).toEqual(["Settings page", "Break reminders", "Remote access is here"]);
    expect(await page.$(".rn-tile button:text('Set it up')")).toBeNull();
    expect(await page.$(".rn-tile[data-required]")).toBeNull();
    await page.screenshot({ path: join(shotsDir(), "release-notes-light.png") });
    await page.evaluate(() => document.documentElement.classList.add("dark"));
    await page.screenshot({ path: join(shotsDir(), "release-notes-dark.png") });
    await page.click(".rn-continue");
    await page.waitForSelector(".rn-page", { state: "detached" });
    expect(await page.evaluate(() => localStorage.getItem("ulo.changelogSeen"))).toBe('"0.38.0"');
    await page.reload();
    await page.waitForSelector("[data-connection='open']");
    expect(await page.$(".rn-page")).toBeNull();
    await page.close();
  });

  it("without highlights shows the What's new card of the newest unseen release that asks, and View all opens the changelog", async () => {
    const server = await served();
    const plain = (title: string) => ({ title });
    answer = {
      status: 200,
      body: [
        { version: "0.37.5", notify: true, sections: [{ kind: "new", items: ["One", "Two", "Three", "Four", "Five"].map(plain) }] },
        { version: "0.38.0", notify: false, sections: [{ kind: "fixed", items: [plain("Quiet fix")] }] },
      ],
    };
    const page = await open(server, { "ulo.changelogSeen": '"0.37.0"' });
    await page.waitForSelector('[role="region"][aria-label="What\'s new"]');
    expect(await page.textContent(".rn-card h3")).toBe("What's new in Nolm 0.37.5");
    expect(await page.$$eval(".rn-card li", (l) => l.map((x) => x.textContent))).toEqual(["One", "Two", "Three"]);
    expect(await page.textContent(".rn-more")).toBe("+2 more changes");
    await page.click(".rn-card button:text('View all')");
    await page.waitForSelector('.st-content[data-tab="changelog"] .st-release[data-version="0.38.0"]');
    expect(await page.evaluate(() => localStorage.getItem("ulo.changelogSeen"))).toBe('"0.38.0"');
    await page.close();
  });

  it("shows a fresh profile no notes up to the running version", async () => {
    const server = await served();
    answer = { status: 200, body: RELEASES };
    const page = await open(server);
    // the harness marks a new profile as having seen the running version, as the page does itself
    expect(await page.evaluate(() => localStorage.getItem("ulo.changelogSeen"))).toBe('"0.38.1"');
    await page.waitForSelector(".frame");
    expect(await page.$(".rn-page")).toBeNull();
    expect(await page.$(".rn-card")).toBeNull();
    await page.close();
  });
});

describe("the break reminder on a test clock", () => {
  it("opens after the set minutes of use, holds for 10 s, and a 61-second gap counts as away", async () => {
    const server = await served();
    const page = await open(server, { "ulo.breakReminder": JSON.stringify({ on: true, minutes: 30, off: [] }) }, async (p) => {
      await p.clock.install();
    });
    const active = async (ticks: number) => {
      for (let i = 0; i < ticks; i++) {
        await page.mouse.move(100 + (i % 50), 200);
        await page.clock.runFor(30_000);
      }
    };
    // 29 and a half minutes in use, then a gap of 61 s: not yet
    await active(59);
    await page.clock.fastForward(61_000);
    await active(0);
    expect(await page.$(".br-layer")).toBeNull();
    // the gap was away: one more active tick reaches 30 minutes
    await active(1);
    await page.waitForSelector(".br-layer");
    expect(await page.isDisabled(".br-back")).toBe(true);
    await page.screenshot({ path: join(shotsDir(), "break-reminder-light.png") });
    await page.evaluate(() => document.documentElement.classList.add("dark"));
    await page.screenshot({ path: join(shotsDir(), "break-reminder-dark.png") });
    await page.keyboard.press("Escape");
    await page.clock.runFor(9_000);
    expect(await page.$(".br-layer")).not.toBeNull();
    expect(await page.isDisabled(".br-back")).toBe(true);
    await page.clock.runFor(1_500);
    await page.waitForFunction(() => !(document.querySelector(".br-back") as HTMLButtonElement | null)?.disabled);
    await page.click(".br-back");
    await page.waitForSelector(".br-layer", { state: "detached" });
    await page.close();
  });
});
