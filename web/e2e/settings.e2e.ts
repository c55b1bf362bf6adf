// The settings page in Chromium against the real headless server: opening,
// the tab list's keys, closing, and the Appearance tab's choices kept over a
// reload and a browser restart on the same profile.
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { chromiumPath, markOnboarded, openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { fakeClaudeEnv, git, HOUR, seedHome, shotsDir, type Seeded } from "./list_seed";

let browser: Browser;
let server: Served;
let seed: Seeded;
let docs: string;
const scratch: string[] = [];

const ago = (ms: number) => new Date(Date.now() - ms).toISOString();

beforeAll(async () => {
  browser = await openBrowser();
  seed = seedHome();
  docs = join(seed.home, "work", "docs");
  mkdirSync(docs, { recursive: true });
  git(docs, "init", "-q", "-b", "main");
  writeFileSync(
    join(seed.home, "projects.json"),
    JSON.stringify([
      { path: seed.repo, name: "app", space: null, lastSelected: ago(HOUR) },
      { path: docs, name: "docs", space: null, lastSelected: ago(2 * HOUR) },
    ]),
    { mode: 0o600 },
  );
  server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
});
afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (seed) removeHome(seed.home);
  scratch.forEach(removeHome);
});

// The commands a page sends over its link, by name.
function sentCommands(page: Page): string[] {
  const sent: string[] = [];
  page.on("websocket", (ws) =>
    ws.on("framesent", (frame) => {
      try {
        const parsed = JSON.parse(String(frame.payload));
        if (typeof parsed.cmd === "string") sent.push(parsed.cmd);
      } catch {
        // not a call
      }
    }),
  );
  return sent;
}

const projectsFile = () => JSON.parse(readFileSync(join(seed.home, "projects.json"), "utf8")) as Array<{ path: string; space?: string | null }>;

async function openTab(page: Page, tab: string) {
  if (!(await page.$(".settings-page"))) await page.keyboard.press("Control+Comma");
  await page.click(`[role="tab"][data-tab="${tab}"]`);
  await page.waitForSelector(`.st-content[data-tab="${tab}"]`);
}

const until = async (check: () => boolean, what: string) => {
  const end = Date.now() + 20_000;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

async function open(prefs: Record<string, string> = {}, context?: BrowserContext, setup?: (page: Page) => void): Promise<Page> {
  const page = context ? await context.newPage() : await browser.newPage({ viewport: { width: 1200, height: 860 } });
  setup?.(page);
  // Seeded once per tab, so that a reload keeps what the page stored.
  const init = Object.entries(prefs)
    .map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(v)});`)
    .join("\n");
  if (init) await page.addInitScript(`if (!sessionStorage.getItem("seeded")) { ${init} sessionStorage.setItem("seeded", "1"); }`);
  await page.goto(server.address);
  await page.waitForSelector("[data-connection='open']");
  return page;
}

const focusedTab = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute("data-tab") ?? null);
const shownTab = (page: Page) => page.getAttribute(".st-content", "data-tab");

describe("the settings page", () => {
  it("opens with Ctrl+, on its first tab, moves with the arrows, Home and End, and closes with Escape and Back", async () => {
    const page = await open();
    const watched = watchPage(page);
    await page.keyboard.press("Control+Comma");
    await page.waitForSelector(".settings-page");
    expect(await shownTab(page)).toBe("servers");
    expect(await focusedTab(page)).toBe("servers");
    await page.waitForSelector('.sv-row[data-server="local"]');
    // the tabs in order, the Devaze tab among them on Linux
    const tabs = await page.$$eval('[role="tab"] .st-tab-label', (els) => els.map((e) => e.textContent));
    expect(tabs).toEqual([
      "Servers",
      "Agents",
      "Vault",
      "Transcription",
      "Appearance",
      "Spaces",
      "Integrations",
      "Shortcuts",
      "Devaze",
      "Composer",
      "Breaks",
      "Changelog",
      "About",
    ]);
    await page.keyboard.press("ArrowDown");
    expect(await shownTab(page)).toBe("accounts");
    expect(await focusedTab(page)).toBe("accounts");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    expect(await shownTab(page)).toBe("about"); // wraps
    await page.keyboard.press("Home");
    expect(await shownTab(page)).toBe("servers");
    await page.keyboard.press("End");
    expect(await shownTab(page)).toBe("about");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".settings-page", { state: "detached" });
    await page.click('button[aria-label="Settings"]');
    await page.waitForSelector(".settings-page");
    await page.click(".st-back");
    await page.waitForSelector(".settings-page", { state: "detached" });
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  it("Appearance: a swatch sets the theme, a dark-only theme says so, and zoom lists only bound keys", async () => {
    const page = await open({ "ulo.shortcuts": JSON.stringify({ "zoom.out": null }) });
    await page.keyboard.press("Control+Comma");
    await page.click('[role="tab"][data-tab="appearance"]');
    await page.click('[role="radio"][aria-label="Catppuccin"]');
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("catppuccin");
    expect(await page.textContent(".st-tab-body")).not.toContain("This theme is dark only.");
    // the swatch group moves with the arrows too
    await page.keyboard.press("ArrowRight");
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("cobalt2");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Cobalt2");
    await page.waitForSelector("text=This theme is dark only.");
    expect(await page.$('[role="radio"]:text("System")')).toBeNull();
    const zoom = await page.textContent(".st-zoom-keys");
    expect(zoom).toContain("In");
    expect(zoom).toContain("Reset");
    expect(zoom).not.toContain("Out");
    await page.close();
  });

  it("keeps a theme, a panel side and a break setting over a reload and a browser restart on the same profile", async () => {
    const profile = mkdtempSync(join(tmpdir(), "nolm-web-profile-"));
    scratch.push(profile);
    const launch = async () => {
      const context = await chromium.launchPersistentContext(profile, {
        executablePath: chromiumPath(),
        headless: true,
        args: ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update"],
      });
      await markOnboarded(context);
      return context;
    };
    let context = await launch();
    let page = await open({}, context);
    await page.keyboard.press("Control+Comma");
    await page.click('[role="tab"][data-tab="appearance"]');
    await page.click('[role="radio"][aria-label="Gruvbox"]');
    await page.click('[role="radio"]:text("Left")');
    expect(await page.getAttribute(".frame", "data-panel-side")).toBe("left");
    await page.click('[role="tab"][data-tab="breaks"]');
    await page.click('[role="radio"]:text("90 min")');
    await page.reload();
    await page.waitForSelector("[data-connection='open']");
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("gruvbox");
    expect(await page.getAttribute(".frame", "data-panel-side")).toBe("left");
    await context.close();
    context = await launch();
    page = await open({}, context);
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("gruvbox");
    expect(await page.getAttribute(".frame", "data-panel-side")).toBe("left");
    await page.keyboard.press("Control+Comma");
    await page.click('[role="tab"][data-tab="appearance"]');
    expect(await page.getAttribute('[role="radio"][aria-label="Gruvbox"]', "aria-checked")).toBe("true");
    expect(await page.getAttribute('[role="radio"]:text("Left")', "aria-checked")).toBe("true");
    await page.click('[role="tab"][data-tab="breaks"]');
    expect(await page.getAttribute('[role="radio"]:text("90 min")', "aria-checked")).toBe("true");
    await context.close();
  });
});

describe("the Spaces tab", () => {
  it("creates, renames and removes a space; blanks and the same name do nothing; a filed and moved project stays so over a restart", async () => {
    let sent: string[] = [];
    let watched: { errors: string[] } = { errors: [] };
    const page = await open({}, undefined, (p) => {
      sent = sentCommands(p);
      watched = watchPage(p);
    });
    await openTab(page, "spaces");
    await page.waitForSelector("text=No spaces yet");
    // a blank name creates nothing
    await page.click("button:text('New space')");
    await page.fill('input[aria-label="New space"]', "   ");
    expect(await page.isDisabled(".st-name-editor button:text('Create')")).toBe(true);
    await page.press('input[aria-label="New space"]', "Enter");
    await page.waitForSelector('input[aria-label="New space"]');
    await page.press('input[aria-label="New space"]', "Escape");
    await page.waitForSelector('input[aria-label="New space"]', { state: "detached" });
    expect(await page.$(".settings-page")).not.toBeNull(); // Escape left the page open
    await page.waitForSelector("text=No spaces yet");
    await page.click("button:text('New space')");
    await page.fill('input[aria-label="New space"]', "  Work ");
    await page.press('input[aria-label="New space"]', "Enter");
    await page.waitForSelector('.st-list-row[data-space="Work"]');
    expect(await page.evaluate(() => localStorage.getItem("ulo.spaces"))).toBe('["Work"]');
    // the same name calls nothing
    await page.click('button[aria-label="Rename Work"]');
    await page.click(".st-name-editor button:text('Save')");
    await page.waitForSelector('.st-list-row[data-space="Work"]');
    // file the first project into it, then move it down
    await page.click(`.st-list-row[data-project="${seed.repo}"] button:text('No space')`);
    await page.click("[role='menuitemradio']:text('Work')");
    await until(() => projectsFile().find((p) => p.path === seed.repo)?.space === "Work", "the project filed");
    expect(sent).not.toContain("retag_space");
    await page.focus(`button[aria-label="Reorder app"]`);
    await page.keyboard.press("ArrowDown");
    await until(() => projectsFile()[1]?.path === seed.repo, "the project moved");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Reorder app");
    // renaming retags the project
    await page.click('button[aria-label="Rename Work"]');
    await page.fill('input[aria-label="Rename Work"]', "Home");
    await page.press('input[aria-label="Rename Work"]', "Enter");
    await until(() => projectsFile().find((p) => p.path === seed.repo)?.space === "Home", "the project retagged");
    expect(sent.filter((c) => c === "retag_space")).toHaveLength(1);
    await page.close();

    await server.stop();
    server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
    expect(projectsFile().map((p) => [p.path, p.space ?? null])).toEqual([
      [docs, null],
      [seed.repo, "Home"],
    ]);
    const again = await open();
    await openTab(again, "spaces");
    await again.waitForSelector(`.st-list-row[data-project="${seed.repo}"] button:text('Home')`);
    const order = await again.$$eval(".st-list-row[data-project]", (rows) => rows.map((r) => r.getAttribute("data-project")));
    expect(order).toEqual([docs, seed.repo]);
    // removing asks first, then untags the project
    await again.click('button[aria-label="Remove Home"]');
    await again.click('button[aria-label="Remove Home"]:text("Confirm")');
    await again.waitForSelector("text=No spaces yet");
    await until(() => projectsFile().find((p) => p.path === seed.repo)?.space == null, "the space removed from the project");
    expect(watched.errors).toEqual([]);
    await again.close();
  });
});

describe("the Shortcuts tab", () => {
  it("saves Ctrl+K, refuses Ctrl+Q and a chord in use, and wants Ctrl or Alt for a digit family", async () => {
    const page = await open();
    await openTab(page, "shortcuts");
    const button = 'button[aria-label="Change shortcut for New task"]';
    await page.click(button);
    expect(await page.textContent(button)).toBe("Press keys, Backspace to remove");
    await page.keyboard.press("Control+q");
    await page.waitForSelector('[data-shortcut="session.new"] [role="alert"]:text("Reserved for a system shortcut.")');
    await page.keyboard.press("Control+b");
    await page.waitForSelector('[data-shortcut="session.new"] [role="alert"]:text("Already used by Toggle sidebar.")');
    await page.keyboard.press("Control+k");
    await page.waitForFunction((b) => document.querySelector(b)?.textContent === "Ctrl+K", button);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("ulo.shortcuts")))!)["session.new"]).toMatchObject({ key: "k", meta: true });
    await page.waitForSelector("button:text('Reset all to defaults')");
    // the new chord works and the page stays open over it (the settings shortcut is live)
    await page.click('button[aria-label="Change shortcut for Jump to session"]');
    await page.keyboard.down("Shift");
    await page.keyboard.up("Shift");
    await page.waitForSelector('[data-family="session.jump"] [role="alert"]:text("Hold Ctrl or Alt.")');
    // search narrows the rows and Escape clears it
    await page.fill('input[aria-label="Search shortcuts"]', "ZOOM");
    expect(await page.$$eval("[data-shortcut]", (r) => r.map((x) => x.getAttribute("data-shortcut")))).toEqual(["zoom.in", "zoom.out"]);
    await page.fill('input[aria-label="Search shortcuts"]', "nothing like it");
    await page.waitForSelector("text=No shortcut matches.");
    await page.press('input[aria-label="Search shortcuts"]', "Escape");
    expect(await page.inputValue('input[aria-label="Search shortcuts"]')).toBe("");
    expect(await page.$(".settings-page")).not.toBeNull();
    await page.click("button:text('Reset all to defaults')");
    expect(await page.textContent(button)).toBe("Ctrl+N");
    await page.close();
  });
});

describe("the Composer and Breaks tabs", () => {
  it("a custom button added in the tab shows above the composer and sends its prompt to the agent", async () => {
    const page = await open();
    await openTab(page, "composer");
    await page.click("button:text('Add button')");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Button label");
    await page.keyboard.type("Notes");
    await page.fill('input[aria-label="Button prompt"]', "write the release notes now");
    await page.waitForSelector(".st-preview .st-pill:text('Notes')");
    const stored = JSON.parse((await page.evaluate(() => localStorage.getItem("ulo.handoff")))!);
    expect(stored.map((e: { id: string }) => e.id).slice(0, 3)).toEqual(["commit", "pr", "runServer"]);
    expect(stored[3]).toMatchObject({ kind: "custom", label: "Notes", prompt: "write the release notes now" });
    expect(stored[3].id).toMatch(/^custom-[0-9a-f-]{36}$/);
    await page.keyboard.press("Escape");
    await page.click(`.sb-row[data-session="${seed.ids.worktree}"]`);
    await page.click(".quick-action:text('Notes')");
    await page.waitForSelector(".tl-text:has-text('write the release notes now')", { timeout: 30_000 });
    await page.close();
  });

  it("keeps the last card on, and a stored minutes of 20 reads as on, every 60, with Pull-ups and Push-ups off", async () => {
    const page = await open({ "ulo.breakReminder": JSON.stringify({ minutes: 20 }) });
    await openTab(page, "breaks");
    expect(await page.getAttribute('.st-tab-body [role="switch"]', "aria-checked")).toBe("true");
    expect(await page.getAttribute('[role="radio"]:text("60 min")', "aria-checked")).toBe("true");
    const pressed = () => page.$$eval(".st-cards .st-pill", (p) => p.map((x) => `${x.textContent}:${x.getAttribute("aria-pressed")}`));
    expect(await pressed()).toEqual(["✓Twist:true", "Pull-ups:false", "✓Side bend:true", "✓Walk:true", "✓Squats:true", "Push-ups:false"]);
    for (const name of ["Twist", "Side bend", "Walk"]) await page.click(`.st-cards .st-pill:text("${name}")`);
    expect(await page.isDisabled('.st-cards .st-pill:text("Squats")')).toBe(true);
    const off = JSON.parse((await page.evaluate(() => localStorage.getItem("ulo.breakReminder")))!).off;
    expect(off).toHaveLength(5);
    expect(off).not.toContain("Squats");
    await page.click('[role="radio"]:text("45 min")');
    await page.reload();
    await page.waitForSelector("[data-connection='open']");
    await openTab(page, "breaks");
    expect(await page.getAttribute('[role="radio"]:text("45 min")', "aria-checked")).toBe("true");
    await page.close();
  });
});

describe("screenshots", () => {
  it("of every tab, light and dark", async () => {
    const dir = shotsDir();
    for (const mode of ["light", "dark"]) {
      const page = await open({ "ulo.mode": mode, "ulo.theme": "default" });
      await page.keyboard.press("Control+Comma");
      await page.waitForSelector('[role="tab"][data-tab="about"]');
      for (const tab of await page.$$eval('[role="tab"]', (t) => t.map((x) => x.getAttribute("data-tab")!))) {
        await page.click(`[role="tab"][data-tab="${tab}"]`);
        await page.waitForSelector(`.st-content[data-tab="${tab}"]`);
        await page.screenshot({ path: join(dir, `settings-${tab}-${mode}.png`) });
      }
      await page.close();
    }
  });
});
