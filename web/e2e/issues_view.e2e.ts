// The issues view in Chromium against the real headless server: GitHub
// issues through Debian's gh at the fake GitHub host, and Linear issues from
// the fake Linear. Filters and empty texts, a task started on an issue and
// the session's Issue view, connecting Linear, its state groups, and status
// and priority changes with their undo.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { fitsWindow } from "./edges";
import { openBrowser, removeHome, startFakeGithub, startFakeLinear, startServer, watchPage, type FakeGithub, type FakeLinear, type Served } from "./harness";
import { fakeClaudeEnv, git, seedHome, shootInBothModes, type Seeded } from "./list_seed";
import { walkMenu } from "./menus";

let browser: Browser;
let seed: Seeded;
let github: FakeGithub;
let linear: FakeLinear;
let server: Served;
let linearDir: string;

const PANEL_TOGGLE = "Control+e";
const at = (day: number) => `2026-01-${String(day).padStart(2, "0")}T00:00:00Z`;
const HOSTILE = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>It **crashes** on save.';

const STATES = [
  { id: "st-todo", name: "Todo", type: "unstarted", color: "#e2e2e2", position: 1 },
  { id: "st-doing", name: "In Progress", type: "started", color: "#f2c94c", position: 2 },
  { id: "st-done", name: "Done", type: "completed", color: "#5e6ad2", position: 3 },
  { id: "st-gone", name: "Canceled", type: "canceled", color: "#95a2b3", position: 4 },
];
const node = (n: number, title: string, state: (typeof STATES)[number], priority: number) => ({
  id: `lin-${n}`,
  identifier: `ENG-${n}`,
  title,
  url: `https://linear.test/acme/issue/ENG-${n}`,
  priority,
  createdAt: at(n),
  updatedAt: at(n),
  state: { id: state.id, name: state.name, type: state.type, color: state.color },
  assignee: { name: "Ann", avatarUrl: null },
  creator: { name: "Bob", avatarUrl: null },
  labels: { nodes: [{ name: "bug", color: "#ffffff" }] },
  attachments: { nodes: [] },
  team: { key: "ENG" },
  project: { name: "Core" },
});
const ok = (json: unknown) => ({ status: 200, json });
const detail1 = { ...node(1, "Sign-in loops", STATES[1], 2), description: HOSTILE, team: { key: "ENG", states: { nodes: STATES } }, comments: { nodes: [] } };
const linearAnswers = {
  viewer: ok({ data: { viewer: { id: "u1", name: "Ann", organization: { name: "Acme" } } } }),
  filters: ok({
    data: {
      teams: { nodes: [{ id: "team-eng", key: "ENG", name: "Engineering", states: { nodes: STATES } }] },
      projects: { nodes: [{ id: "p1", name: "Core" }] },
    },
  }),
  list: ok({ data: { issues: { nodes: [node(1, "Sign-in loops", STATES[1], 2), node(2, "Typo in footer", STATES[0], 4)] } } }),
  list_settled: ok({ data: { issues: { nodes: [node(3, "Old crash", STATES[2], 0)] } } }),
  by_key: ok({ data: { issues: { nodes: [detail1] } } }),
  by_id: ok({ data: { issue: detail1 } }),
  // Slow enough to see the change before it is undone.
  update: { status: 502, text: "bad gateway", delay: 2 },
};

async function openIssues(page: Page) {
  await page.goto(server.address);
  await page.waitForSelector(".sb");
  await page.getByRole("button", { name: "Issues", exact: true }).click();
  await page.waitForSelector(".issues-view");
}

beforeAll(async () => {
  browser = await openBrowser();
  seed = seedHome(0);
  git(seed.repo, "remote", "add", "origin", "https://ghe.test/acme/app.git");
  const hostDir = join(seed.home, "github-host");
  github = await startFakeGithub(hostDir, {
    "acme/app": {
      ownerType: "Organization",
      labels: { bug: "ffffff", docs: "1d76db" },
      issues: [
        {
          number: 3,
          title: "Crash on save",
          body: HOSTILE,
          state: "OPEN",
          createdAt: at(3),
          updatedAt: at(3),
          author: "bob",
          assignees: ["ann"],
          labels: ["bug"],
          comments: [],
        },
        {
          number: 4,
          title: "Old docs",
          body: "",
          state: "CLOSED",
          createdAt: at(2),
          updatedAt: at(2),
          author: "bob",
          assignees: [],
          labels: ["docs"],
          comments: [],
        },
      ],
    },
  });
  linearDir = join(seed.home, "linear");
  mkdirSync(linearDir, { recursive: true });
  linear = await startFakeLinear(linearDir, linearAnswers);
  server = await startServer({
    home: seed.home,
    env: { ...fakeClaudeEnv(), ...github.env(join(seed.home, "gh-config")), NOLM_LINEAR_URL: linear.url, CI: "" },
  });
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  github?.stop();
  linear?.stop();
  if (seed) removeHome(seed.home);
});

describe("the issues view", { timeout: 300_000 }, () => {
  it("lists GitHub issues by repository, state and label, and starts a task linked to one", async () => {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    const { errors } = watchPage(page);
    await openIssues(page);
    // Linear is not connected; GitHub is, through gh
    await page.getByRole("heading", { name: "Connect Linear" }).waitFor();
    await page.getByRole("radio", { name: "GitHub" }).click();
    await page.getByText("Choose a repository to see its issues.").waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: "acme/app", exact: true }).click();
    await page.locator(".iss-row[data-identifier='acme/app#3']").waitFor({ timeout: 60_000 });
    expect(await page.textContent(".iss-row[data-identifier='acme/app#3'] .iss-id")).toBe("#3");
    // closed issues, then a label that none of them has
    await page.getByRole("radio", { name: "Closed" }).click();
    await page.getByText("Nothing closed is assigned to you.").waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: "All", exact: true }).click();
    await page.locator(".iss-row[data-identifier='acme/app#4']").waitFor({ timeout: 60_000 });
    // the label's picker by the keys
    const label = 'button.lst-pick-button[aria-label^="Label:"]';
    await page.focus(label);
    await walkMenu(page, label, "bug");
    await page.waitForSelector('button.lst-pick-button[aria-label="Label: bug"]:focus');
    await page.getByText("No closed issues in this repository.").waitFor({ timeout: 60_000 });
    await page.getByRole("radio", { name: "Open" }).click();
    await page.locator(".iss-row[data-identifier='acme/app#3']").waitFor({ timeout: 60_000 });

    // the details: the outside body runs nothing
    await page.locator(".iss-row[data-identifier='acme/app#3']").click();
    await page.waitForSelector(".iss-details .iss-body strong:text-is('crashes')", { timeout: 60_000 });
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await shootInBothModes(page, "issues-github-details");

    const note = page.getByRole("textbox", { name: "Note for the agent" });
    await note.fill("Start with the save path.");
    // the second click of a double click lands while the first start runs
    await page.getByRole("button", { name: "Start task" }).dblclick();
    await page.getByText("Task started.").waitFor({ timeout: 60_000 });
    expect(await note.inputValue()).toBe("");
    // the session is linked: its chip on the row, one session only
    const chip = page.locator(".iss-row[data-identifier='acme/app#3'] .lst-chip");
    await chip.waitFor({ timeout: 60_000 });
    expect(await chip.getAttribute("aria-label")).toMatch(/^Open task #acme\/app#3 Crash on save/);
    await chip.click();
    await page.waitForSelector(".issues-view", { state: "detached" });
    await page.getByRole("button", { name: "Toggle panel" }).click();
    await page.locator(".panel-tabs [data-panel-tab='issue']").click({ timeout: 60_000 });
    await page.waitForSelector(".side-panel .iss-card[data-identifier='acme/app#3']");
    await page.getByRole("button", { name: "Remove acme/app#3" }).click();
    await page.waitForSelector(".panel-tabs [data-panel-tab='issue']", { state: "detached", timeout: 60_000 });
    expect(errors).toEqual([]);
    await page.close();
  });

  it("connects Linear, groups by state, picks with keys, and undoes a failed change", async () => {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    const { errors } = watchPage(page);
    await openIssues(page);
    await page.getByRole("radio", { name: "Linear" }).click();
    const key = page.locator("input[aria-label='Linear API key']");
    await key.fill("lin_api_test");
    await page.getByRole("button", { name: "Connect" }).click();
    await page.locator(".iss-row").first().waitFor({ timeout: 60_000 });
    expect(linear.requests().some((r) => r.authorization === "lin_api_test")).toBe(true);
    await page.locator(".iss-row[data-identifier='ENG-1']").waitFor({ timeout: 60_000 });
    expect(await page.$$eval(".issues-view .lst-group-label", (g) => g.map((x) => x.textContent))).toEqual(["In Progress", "Todo", "Done", "Cancelled"]);
    // the settled groups load when first opened
    expect(linear.requests().filter((r) => r.document === "list" && JSON.stringify(r).includes('"in"'))).toHaveLength(0);
    await page.getByRole("button", { name: "Done", exact: true }).click();
    await page.locator(".iss-row[data-identifier='ENG-3']").waitFor({ timeout: 60_000 });

    // keyboard: arrows move the remembered row, Enter opens it, the panel key closes it
    await page
      .locator("body")
      .click({ position: { x: 5, y: 880 } })
      .catch(() => {});
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press("ArrowDown");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-identifier"))).toBe("ENG-1");
    await page.keyboard.press("ArrowDown");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-identifier"))).toBe("ENG-2");
    await page.keyboard.press("ArrowUp");
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press("Enter");
    await page.waitForSelector(".iss-details[data-identifier='ENG-1']");
    await page.waitForSelector(".iss-details .iss-body strong:text-is('crashes')", { timeout: 60_000 });
    expect(await page.textContent("aside.lst-details > h2")).toBe("Details");
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await shootInBothModes(page, "issues-linear-details");
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press(PANEL_TOGGLE);
    await page.waitForSelector(".iss-details", { state: "detached" });
    await page.keyboard.press(PANEL_TOGGLE);
    await page.waitForSelector(".iss-details[data-identifier='ENG-1']");

    // priority 1 ("Urgent") with a key: shown at once, then undone as the update fails
    const row = page.locator(".iss-row[data-identifier='ENG-2']");
    await row.getByRole("button", { name: "Low priority" }).click();
    await page.keyboard.press("1");
    await row.getByRole("button", { name: "Urgent" }).waitFor();
    await row.getByRole("button", { name: "Low priority" }).waitFor({ timeout: 60_000 });
    const notice = page.locator(".nt-card").filter({ hasText: "Could not update" });
    await notice.waitFor({ timeout: 30_000 });
    expect(await notice.textContent()).toContain("ENG-2");
    expect(linear.requests().some((r) => r.document === "update")).toBe(true);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("fits a 760×560 window with an issue's details open", async () => {
    const page = await browser.newPage({ viewport: { width: 760, height: 560 } });
    await openIssues(page);
    await page.getByRole("radio", { name: "GitHub" }).click();
    const repo = page.getByRole("button", { name: "acme/app", exact: true });
    const row = page.locator(".iss-row[data-identifier='acme/app#3']");
    // the list asks for its repository again, or shows the one chosen before
    await repo.or(row).first().waitFor({ timeout: 60_000 });
    if (await repo.isVisible()) await repo.click();
    await row.click({ timeout: 60_000 });
    await page.waitForSelector(".iss-details .iss-body", { timeout: 60_000 });
    await fitsWindow(page, "the issue's details");
    await page.close();
  });
});
