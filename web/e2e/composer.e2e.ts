// The composer against the real headless server and the fake Claude Code:
// a new task with its pickers, follow-ups queued onto a running turn, Stop,
// the errors above the field, uploads, drafts, the # menu, and screenshots.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { openBrowser, removeHome, startFakeGithub, startFakeLinear, startServer, watchPage, type FakeGithub, type FakeLinear, type Served } from "./harness";
import { fakeClaudeEnv, seedHome, shotsDir, SOUND_SPY, type Seeded } from "./list_seed";

let browser: Browser;
const homes: string[] = [];
const servers: Served[] = [];

beforeAll(async () => {
  browser = await openBrowser();
});

afterAll(async () => {
  await browser?.close();
  for (const s of servers) await s.stop("SIGKILL");
  for (const h of homes) removeHome(h);
});

async function serve(home: string, env: Record<string, string> = {}): Promise<Served> {
  homes.push(home);
  const server = await startServer({ home, env: { ...fakeClaudeEnv(), ...env } });
  servers.push(server);
  return server;
}

interface Sent {
  cmd: string;
  args: Record<string, unknown>;
}

// Opens the page and records every command it sends over its WebSocket.
async function open(server: Served, prefs: Record<string, unknown> = {}, mode: "light" | "dark" = "light") {
  const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  const sent: Sent[] = [];
  page.on("websocket", (ws) =>
    ws.on("framesent", (f) => {
      try {
        const m = JSON.parse(String(f.payload));
        if (typeof m.cmd === "string") sent.push({ cmd: m.cmd, args: m.args ?? {} });
      } catch {
        // not a command frame
      }
    }),
  );
  const init = Object.entries({ "ulo.mode": mode, ...prefs })
    .map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(typeof v === "string" ? v : JSON.stringify(v))});`)
    .join("\n");
  await page.addInitScript(init);
  const watch = watchPage(page);
  await page.goto(server.address);
  return { page, sent, watch };
}

const field = ".composer .cmp-field";
const userLines = (page: Page) => page.$$eval(".ub:not([data-queued]) .ub-text", (ls) => ls.map((l) => l.textContent));

function onlyProject(): { home: string; repo: string } {
  const seed = seedHome(0);
  // The seeded sessions are not needed here: an empty index.
  writeFileSync(join(seed.home, "sessions", "index.json"), "[]");
  return { home: seed.home, repo: seed.repo };
}

describe("a new task", () => {
  let server: Served;
  let page: Page;
  let sent: Sent[];
  let repo: string;
  let control: string;

  beforeAll(async () => {
    const p = onlyProject();
    repo = p.repo;
    control = join(p.home, "control.jsonl");
    server = await serve(p.home, { FAKE_CLAUDE_CONTROL: control });
    ({ page, sent } = await open(server));
    await page.waitForSelector(field);
  });

  it("shows the placeholder, the project picker and the worktree switch with its base branch", async () => {
    expect(await page.getAttribute(field, "placeholder")).toBe("Describe a task. @files. /skills.");
    // The project, its branch and the base are each read after the page opens.
    const shows = (sel: string, text: string) => page.waitForFunction(([s, t]) => document.querySelector(s!)?.textContent === t, [sel, text] as const);
    await shows(".cmp-project button", "app");
    await shows(".cmp-branch button", "main");
    await page.click(".cmp-worktree input");
    await shows(".cmp-base button", "from main");
    await page.click(".cmp-base button");
    await shows(".cmp-base .cmp-item", "✓mainlatest");
    await page.keyboard.press("Escape");
    // Primary+Shift+T turns the switch back off.
    await page.focus(field);
    await page.keyboard.press("Control+Shift+T");
    await page.waitForSelector(".cmp-branch button");
  });

  it("sends with Enter: the new task is selected at once and the reply streams in without a flicker", async () => {
    await page.fill(field, "hello there");
    // Count the user bubbles on every change from now on.
    await page.evaluate(() => {
      const w = window as unknown as { __counts: number[] };
      w.__counts = [];
      new MutationObserver(() => {
        w.__counts.push(document.querySelectorAll(".ub:not([data-queued])").length);
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await page.press(field, "Enter");
    await page.waitForSelector(".session-page[data-selected]");
    const id = await page.getAttribute(".session-page[data-selected]", "data-selected");
    expect(await page.getAttribute(`.sb-row[data-session="${id}"]`, "data-selected")).not.toBeNull();
    await page.waitForSelector(".tl-text, .tl-final", { timeout: 20000 });
    expect(await userLines(page)).toEqual(["hello there"]);
    const counts = await page.evaluate(() => (window as unknown as { __counts: number[] }).__counts);
    const first = counts.indexOf(1);
    expect(first).toBeGreaterThanOrEqual(0);
    expect(counts.slice(first).every((n) => n === 1)).toBe(true);
    const msg = sent.find((s) => s.cmd === "send_msg")!;
    expect(msg.args).toMatchObject({
      prompt: "hello there",
      isNewSession: true,
      cwd: repo,
      useWorktree: false,
      branch: "main",
      permissionMode: "auto",
      harness: "claude_code",
    });
    expect(await page.inputValue(field)).toBe("");
  });

  it("queues a follow-up onto a running turn, takes it back with Escape and stops the turn", async () => {
    await page.fill(field, "hang");
    await page.press(field, "Enter");
    await page.waitForFunction(() => document.querySelector(".cmp-send")?.getAttribute("aria-label") === "Stop");
    await page.fill(field, "after this");
    expect(await page.getAttribute(".cmp-send", "aria-label")).toBe("Send — queued onto this turn");
    await page.press(field, "Enter");
    await page.waitForSelector(".ub[data-queued]");
    expect(await page.textContent(".ub[data-queued] .ub-text")).toBe("after this");
    expect(await page.textContent(".tl-queued-hint")).toBe("Esc to cancel");
    await page.fill(field, "keep");
    await page.press(field, "Escape");
    await page.waitForFunction((f) => (document.querySelector(f) as HTMLTextAreaElement).value === "keep\nafter this", field);
    await page.waitForFunction(() => !document.querySelector(".ub[data-queued]"));
    expect(sent.some((s) => s.cmd === "cancel_queued")).toBe(true);
    // With the field empty, Enter does nothing and the button stops the turn.
    await page.fill(field, "");
    const before = sent.filter((s) => s.cmd === "send_msg").length;
    await page.press(field, "Enter");
    expect(sent.filter((s) => s.cmd === "send_msg").length).toBe(before);
    await page.click('.cmp-send[aria-label="Stop"]');
    // The interrupt reaches the agent.
    await expect.poll(() => (existsSync(control) ? readFileSync(control, "utf8") : ""), { timeout: 20000 }).toContain("interrupt");
    expect(sent.some((s) => s.cmd === "interrupt_session")).toBe(true);
  });

  it("completes worktree files after @ through search_files", async () => {
    await page.fill(field, "look at @READ");
    await page.waitForSelector('.cmp-completion[data-kind="@"] .cmp-completion-row');
    expect(await page.textContent(".cmp-completion-row .cmp-row-label")).toBe("README.md");
    await page.press(field, "Enter");
    expect(await page.inputValue(field)).toBe("look at @README.md ");
    const search = sent.filter((s) => s.cmd === "search_files").pop()!;
    expect(search.args).toMatchObject({ cwd: repo, limit: 25 });
    await page.fill(field, "");
  });

  it("takes a key or a paste made outside every field into the composer", async () => {
    await page.fill(field, "start ");
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.type("x");
    expect(await page.evaluate((f) => document.activeElement === document.querySelector(f), field)).toBe(true);
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData("text/plain", "pasted words");
      document.body.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction((f) => (document.querySelector(f) as HTMLTextAreaElement).value === "start xpasted words", field);
    await page.fill(field, "");
  });

  it("asks before switching a branch with uncommitted changes and stashes them through checkout_branch", async () => {
    execFileSync("git", ["branch", "feature"], { cwd: repo });
    writeFileSync(join(repo, "README.md"), "changed\n");
    await page.click(".sb-new");
    await page.reload();
    await page.waitForSelector(".cmp-branch button");
    await page.click(".cmp-branch button");
    const dirty = execFileSync("git", ["status", "--porcelain"], { cwd: repo, encoding: "utf8" }).trim().split("\n").length;
    expect(await page.textContent(".cmp-branch .cmp-menu-note")).toBe(`${dirty} uncommitted change${dirty === 1 ? "" : "s"}`);
    await page.click('.cmp-branch .cmp-item:has-text("feature")');
    await page.waitForSelector('[role="dialog"][aria-label="Switch branch"]');
    expect(await page.textContent('[role="dialog"] p')).toBe(`${dirty} uncommitted file${dirty === 1 ? "" : "s"}. Switching to feature.`);
    await page.click('button:text-is("Stash changes")');
    await page.waitForFunction(() => document.querySelector(".cmp-branch button")?.textContent === "feature");
    expect(sent.filter((s) => s.cmd === "checkout_branch").pop()!.args).toEqual({ cwd: repo, branch: "feature", stash: true });
    expect(execFileSync("git", ["status", "--porcelain"], { cwd: repo, encoding: "utf8" })).not.toContain("README.md");
  });
});

describe("what goes out and what comes back", () => {
  let seed: Seeded;
  let server: Served;

  beforeAll(async () => {
    seed = seedHome(0);
    // The worktree task is settled.
    const index = join(seed.home, "sessions", "index.json");
    const items = JSON.parse(readFileSync(index, "utf8")) as Record<string, unknown>[];
    for (const i of items) if (i.sessionId === seed.ids.worktree) i.archived = true;
    writeFileSync(index, JSON.stringify(items));
    server = await serve(seed.home);
  });

  it("sends a stored acceptEdits on Claude Code and a stored plan on Grok as manual", async () => {
    const { page, sent } = await open(server, {
      "ulo.composerPrefs": { harness: "claude_code", permissionMode: "acceptEdits" },
    });
    await page.waitForSelector(field);
    expect(await page.textContent(".cmp-permission button")).toBe("Ask every time");
    await page.fill(field, "quiet please");
    await page.press(field, "Enter");
    await page.waitForSelector(".tl-text, .tl-final", { timeout: 20000 });
    expect(sent.find((s) => s.cmd === "send_msg")!.args.permissionMode).toBe("manual");
    await page.evaluate(() => localStorage.setItem("ulo.composerPrefs", JSON.stringify({ harness: "grok", permissionMode: "plan" })));
    await page.reload();
    await page.waitForSelector(field);
    await page.click(".sb-new");
    expect(await page.textContent(".cmp-permission button")).toBe("Ask every time");
    await page.close();
  });

  it("saves a draft with Primary+S, with the notification sound, and restores its settings when opened", async () => {
    const { page, sent } = await open(server, { "ulo.composerPrefs": { harness: "claude_code", permissionMode: "plan" } });
    await page.addInitScript(SOUND_SPY);
    await page.reload();
    await page.waitForSelector(field);
    await page.fill(field, "Write the docs\nlater");
    await page.keyboard.press("Control+s");
    await page.waitForSelector('.nt-card:has-text("Saved as draft")');
    await page.waitForFunction(() => (window as unknown as { __played: string[] }).__played.includes("/notification.wav"));
    expect(await page.inputValue(field)).toBe("");
    const saved = sent.find((s) => s.cmd === "save_draft")!.args.draft as Record<string, unknown>;
    expect(saved).toMatchObject({
      prompt: "Write the docs\nlater",
      projectPath: seed.repo,
      harness: "claude_code",
      permissionMode: "plan",
      useWorktree: false,
    });
    // Another setting now; opening the draft brings the draft's back.
    await page.evaluate(() => localStorage.setItem("ulo.composerPrefs", JSON.stringify({ harness: "claude_code", permissionMode: "auto" })));
    await page.reload();
    await page.waitForSelector(field);
    await page.click('.sb-toggle:text-is("Show drafts")');
    await page.click(`.sb-draft[data-draft="${saved.id}"]`);
    await page.waitForFunction((f) => (document.querySelector(f) as HTMLTextAreaElement).value === "Write the docs\nlater", field);
    expect(await page.textContent(".cmp-permission button")).toBe("Plan");
    expect(await page.textContent(".cmp-hint")).toBe("Changes auto-saved");
    await page.close();
  });

  it("shows a settled task's bar with Delete worktree and its question", async () => {
    const { page } = await open(server);
    await page.waitForSelector(".sb-row");
    await page.click('.sb-toggle:text-is("Show settled")');
    await page.click(`.sb-row[data-session="${seed.ids.worktree}"]`);
    await page.waitForSelector('.cmp-settled-bar:has-text("Unsettle this task to send a follow-up.")');
    expect(await page.$(`.composer[data-session="${seed.ids.worktree}"] .cmp-field`)).toBeNull();
    await page.click('.cmp-settled-bar button:text-is("Delete worktree")');
    await page.waitForSelector('text="Delete this worktree?"');
    await page.click('button:text-is("Keep it")');
    await page.close();
  });

  it("refuses a file over 100 MB and uploads a small one with the token in the header", async () => {
    const { page, sent } = await open(server);
    await page.waitForSelector(field);
    const dir = join(seed.home, "up");
    mkdirSync(dir, { recursive: true });
    const small = join(dir, "notes.txt");
    writeFileSync(small, "some notes\n");
    const uploads: { auth: string | null; url: string }[] = [];
    page.on("request", (r) => {
      if (r.url().includes("/upload?")) uploads.push({ auth: r.headers()["authorization"] ?? null, url: r.url() });
    });
    const chooser = page.waitForEvent("filechooser");
    await page.click('button[aria-label="Attach files"]');
    await (await chooser).setFiles(small);
    await page.waitForSelector('.cmp-chip-file:has-text("notes.txt")');
    await page.waitForFunction(() => !document.querySelector(".cmp-chip-progress"));
    expect(uploads[0].auth).toBe(`Bearer ${server.token}`);
    expect(uploads[0].url).toContain("name=notes.txt");
    expect(sent.some((s) => s.cmd === "read_attachments")).toBe(true);
    // An image's chip shows its preview, which opens it at full size.
    const png = join(dir, "pixel.png");
    writeFileSync(png, Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64"));
    const chooser2 = page.waitForEvent("filechooser");
    await page.click('button[aria-label="Attach files"]');
    await (await chooser2).setFiles(png);
    await page.click('button[aria-label="View pixel.png"]');
    await page.waitForSelector('.viewer[role="dialog"][aria-label="pixel.png"] img[src^="data:image/png;base64,"]');
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.querySelector('[role="dialog"][aria-label="pixel.png"]'));
    await page.click('button[aria-label="Remove pixel.png"]');
    // A file over the limit is refused before any upload and blocks sending.
    await page.evaluate(() => {
      const big = new File([new Uint8Array(104_857_601)], "big.bin");
      const dt = new DataTransfer();
      dt.items.add(big);
      const box = document.querySelector(".composer")!;
      box.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForSelector('.cmp-chip-file[data-error]:has-text("Over 100MB, the most a remote server takes.")');
    expect(uploads.length).toBe(2);
    await page.fill(field, "with files");
    expect(await page.isDisabled(".cmp-send")).toBe(true);
    await page.click('button[aria-label="Remove big.bin"]');
    expect(await page.isDisabled(".cmp-send")).toBe(false);
    await page.close();
  });

  it("opens the # menu after ( but not after a letter, asks once after typing stops, and flips to pull requests", async () => {
    const { page, sent } = await open(server);
    await page.waitForSelector(field);
    await page.fill(field, "a#12");
    await page.waitForTimeout(300);
    expect(await page.$(".cmp-completion")).toBeNull();
    await page.fill(field, "");
    await page.type(field, "(#");
    await page.waitForSelector('.cmp-completion[data-kind="#"]');
    await page.waitForSelector('.cmp-menu-empty:text-is("Nothing assigned to you.")');
    const before = sent.filter((s) => s.cmd === "list_issues").length;
    await page.type(field, "12", { delay: 40 });
    await page.waitForTimeout(500);
    const asked = sent.filter((s) => s.cmd === "list_issues").slice(before);
    expect(asked.length).toBe(1);
    expect((asked[0].args.query as Record<string, unknown>).text).toBe("12");
    // Shift+Tab switches the list to pull requests: this repository has no GitHub remote.
    await page.keyboard.press("Shift+Tab");
    await page.waitForSelector('.cmp-menu-empty:text-is("No GitHub repository here.")');
    expect(await page.evaluate(() => localStorage.getItem("ulo.mentionKind"))).toBe('"prs"');
    await page.click('.cmp-hash-header button:text-is("Issues")');
    await page.waitForFunction(() => localStorage.getItem("ulo.mentionKind") === '"issues"');
    await page.close();
  });

  it("puts the text back with the error when the server goes away during a send", async () => {
    const { page } = await open(server);
    await page.waitForSelector(".sb-row");
    await page.click(`.sb-row[data-session="${seed.ids.parent}"]`);
    await page.waitForSelector(`.session-page[data-selected="${seed.ids.parent}"]`);
    await page.fill(field, "one more thing");
    server.process.kill("SIGSTOP");
    await page.press(field, "Enter");
    await page.waitForTimeout(200);
    server.process.kill("SIGKILL");
    await page.waitForSelector('.cmp-error:has-text("connection to nolm-serve closed")', { timeout: 20000 });
    expect(await page.inputValue(field)).toBe("one more thing");
    await page.click('button:text-is("Dismiss error")');
    expect(await page.$(".cmp-error")).toBeNull();
    await page.close();
  });
});

describe("the # menu's pull requests", () => {
  let server: Served;
  let github: FakeGithub;

  beforeAll(async () => {
    const p = onlyProject();
    execFileSync("git", ["remote", "add", "origin", "https://ghe.test/acme/app.git"], { cwd: p.repo });
    const pr = (number: number, state: string, title: string, updatedAt: string) => ({
      number,
      state,
      title,
      updatedAt,
      headRefName: `topic-${number}`,
      author: { login: "ann", avatarUrl: "" },
    });
    github = await startFakeGithub(join(p.home, "github-host"), {
      "acme/app": {
        prs: [
          pr(7, "OPEN", "Fix the login", "2026-01-07T00:00:00Z"),
          pr(5, "MERGED", "An old one", "2026-01-10T00:00:00Z"),
          pr(3, "OPEN", "Add a page", "2026-01-09T00:00:00Z"),
        ],
      },
    });
    server = await serve(p.home, github.env(join(p.home, "gh-config")));
  });

  afterAll(() => github?.stop());

  it("lists the repository's open pull requests, read through gh from its GitHub host", async () => {
    const { page, sent } = await open(server);
    await page.waitForSelector(field);
    await page.type(field, "(#");
    await page.waitForSelector('.cmp-completion[data-kind="#"]');
    // Shift+Tab switches the list to pull requests.
    await page.keyboard.press("Shift+Tab");
    await page.waitForSelector('.cmp-completion[data-kind="#"] .cmp-completion-row', { timeout: 30000 });
    const rows = await page.$$eval('.cmp-completion[data-kind="#"] .cmp-row-label', (ls) => ls.map((l) => l.textContent));
    expect(rows).toEqual(["#3 Add a page", "#7 Fix the login"]);
    // the sidebar's marks store reads without listings; the menu asks once with them
    const asked = sent.filter((s) => s.cmd === "pr_marks" && s.args.listing === true);
    expect(asked.length).toBe(1);
    expect(github.connects().every((c) => c === "ghe.test:443")).toBe(true);
    await page.close();
  });
});

describe("the # menu's issues", () => {
  let server: Served;
  let github: FakeGithub;
  let linear: FakeLinear;

  beforeAll(async () => {
    const p = onlyProject();
    execFileSync("git", ["remote", "add", "origin", "https://ghe.test/acme/app.git"], { cwd: p.repo });
    const issue = (number: number, title: string, createdAt: string) => ({
      number,
      title,
      state: "OPEN",
      createdAt,
      updatedAt: createdAt,
      author: "ann",
      assignees: ["ann"],
    });
    github = await startFakeGithub(join(p.home, "github-host"), {
      "acme/app": { issues: [issue(3, "Login fails", "2026-01-03T00:00:00Z"), issue(4, "Crash on save", "2026-01-04T00:00:00Z")] },
    });
    const node = (identifier: string, title: string, priority: number) => ({
      id: identifier,
      identifier,
      title,
      url: `https://linear.app/nolm/issue/${identifier}`,
      priority,
      createdAt: "2026-01-01T00:00:00Z",
      updatedAt: "2026-01-01T00:00:00Z",
      state: { id: "s1", name: "Todo", type: "unstarted", color: "#e2e2e2" },
    });
    linear = await startFakeLinear(join(p.home, "linear"), {
      list: {
        status: 200,
        json: { data: { issues: { nodes: [node("NOL-1", "Tidy the docs", 4), node("NOL-2", "Fix the crash", 1), node("NOL-3", "Someday", 0)] } } },
      },
    });
    // Connected: the key and its account, as a connect stores them.
    writeFileSync(join(p.home, "credentials.json"), JSON.stringify({ linear: "lin_api_web_e2e" }), { mode: 0o600 });
    const settingsFile = join(p.home, "settings.json");
    const settings = existsSync(settingsFile) ? JSON.parse(readFileSync(settingsFile, "utf8")) : {};
    settings.linearAccount = { tracker: "linear", userId: "u1", userName: "Ann", orgName: "Nolm" };
    writeFileSync(settingsFile, JSON.stringify(settings));
    server = await serve(p.home, { ...github.env(join(p.home, "gh-config")), NOLM_LINEAR_URL: linear.url });
  });

  afterAll(() => {
    github?.stop();
    linear?.stop();
  });

  const labels = (page: Page) => page.$$eval('.cmp-completion[data-kind="#"] .cmp-row-label', (ls) => ls.map((l) => l.textContent));

  it("lists the repository's GitHub issues, read through gh from its GitHub host", async () => {
    const { page, sent } = await open(server, { "ulo.issueTracker": '"github"' });
    await page.waitForSelector(field);
    // Both trackers are connected; GitHub's pull requests are offered too.
    await page.waitForFunction((f) => document.querySelector(f)?.getAttribute("placeholder")?.endsWith(" #issues and PRs."), field);
    expect(await page.getAttribute(field, "placeholder")).toBe("Describe a task. @files. /skills. #issues and PRs.");
    await page.type(field, "(#");
    await page.waitForSelector('.cmp-completion[data-kind="#"] .cmp-completion-row', { timeout: 30000 });
    expect(await labels(page)).toEqual(["acme/app#4 Crash on save", "acme/app#3 Login fails"]);
    expect(await page.$$('.cmp-completion[data-kind="#"] .cmp-priority')).toEqual([]);
    const asked = sent.filter((s) => s.cmd === "list_issues");
    expect(asked.length).toBe(1);
    expect(asked[0].args.query).toMatchObject({ tracker: "github", teamId: "acme/app", scope: "all" });
    expect(github.connects().length).toBeGreaterThan(0);
    expect(github.connects().every((c) => c === "ghe.test:443")).toBe(true);
    await page.close();
  });

  it("lists Linear issues most urgent first, with their priority marks", async () => {
    const { page } = await open(server, { "ulo.issueTracker": '"linear"' });
    await page.waitForSelector(field);
    await page.type(field, "(#");
    await page.waitForSelector('.cmp-completion[data-kind="#"] .cmp-completion-row', { timeout: 30000 });
    expect(await labels(page)).toEqual(["NOL-2 Fix the crash", "NOL-1 Tidy the docs", "NOL-3 Someday"]);
    const marks = await page.$$eval('.cmp-completion[data-kind="#"] .cmp-completion-row', (rows) =>
      rows.map((r) => {
        const mark = r.querySelector(".cmp-priority");
        return mark ? [mark.getAttribute("data-level"), mark.getAttribute("aria-label")] : null;
      }),
    );
    expect(marks).toEqual([["1", "Urgent"], ["4", "Low"], null]);
    const lists = linear.requests().filter((r) => r.document === "list");
    expect(lists.length).toBe(1);
    expect(lists[0].authorization).toBe("lin_api_web_e2e");
    expect(server.stderr()).not.toContain("lin_api_web_e2e");
    await page.close();
  });
});

describe("fx's provider and the efforts of other models", () => {
  let server: Served;
  let fxSettings: string;
  let page: Page;
  let sent: Sent[];
  const warnings: string[] = [];

  beforeAll(async () => {
    const p = onlyProject();
    // fx reads its selected provider from its own settings in the home folder.
    const userHome = join(p.home, "user");
    mkdirSync(join(userHome, ".fx"), { recursive: true });
    fxSettings = join(userHome, ".fx", "settings.json");
    writeFileSync(fxSettings, JSON.stringify({ provider: "grok" }));
    server = await serve(p.home, { HOME: userHome });
    ({ page, sent } = await open(server, { "ulo.composerPrefs": { harness: "fx" } }));
    page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
    await page.waitForFunction(() => document.querySelector(".cmp-model-label")?.textContent === "grok-4.7");
  });

  afterAll(async () => {
    await page?.close();
  });

  const menuModels = () => page.$$eval(".cmp-model-menu .cmp-model-row", (rows) => rows.map((r) => r.getAttribute("data-model")));
  const pressed = () => page.$$eval('.cmp-provider-row button[aria-pressed="true"]', (b) => b.map((x) => x.textContent));

  it("picks an effort in another model's sub-menu, which takes that model too", async () => {
    await page.click(".cmp-model button");
    await page.waitForSelector(".cmp-model-menu");
    expect(await pressed()).toEqual(["Grok subscription"]);
    // The current model and the provider's seeded shortlist.
    expect(await menuModels()).toEqual(["grok-4.7", "grok-4.6"]);
    await page.hover('.cmp-model-row[data-model="grok-4.6"]');
    await page.waitForSelector('[role="menu"][aria-label="Efforts of grok-4.6"]');
    const efforts = await page.$$eval('[aria-label="Efforts of grok-4.6"] .cmp-item', (r) => r.map((x) => [x.textContent, x.getAttribute("aria-checked")]));
    expect(efforts).toContainEqual(["✓High", "true"]);
    await page.click('[aria-label="Efforts of grok-4.6"] .cmp-item:has-text("Extra High")');
    await page.waitForFunction(() => !document.querySelector(".cmp-model-menu"));
    expect(await page.textContent(".cmp-model .cmp-model-label")).toBe("grok-4.6");
    expect(await page.textContent(".cmp-model .cmp-effort-label")).toBe("Extra High");
    const prefs = JSON.parse((await page.evaluate(() => localStorage.getItem("ulo.composerPrefs")))!);
    expect(prefs.modelByHarness.fx).toBe("grok-4.6");
    expect(prefs.effortByModel["grok-4.6"]).toBe("xhigh");
    // grok-4.7 was shown only as the current model.
    await page.click(".cmp-model button");
    expect(await menuModels()).toEqual(["grok-4.6"]);
    // The keyboard opens a sub-menu too: ArrowRight from the model, ArrowLeft back.
    await page.focus('.cmp-model-row[data-model="grok-4.6"] .cmp-item');
    await page.keyboard.press("ArrowRight");
    await page.waitForSelector('[aria-label="Efforts of grok-4.6"] .cmp-item:focus');
    await page.keyboard.press("ArrowLeft");
    await page.waitForFunction(() => !document.querySelector('[role="menu"][aria-label="Efforts of grok-4.6"]'));
    expect(await page.$(".cmp-model-menu")).not.toBeNull();
    await page.keyboard.press("Escape");
  });

  it("switches the provider through set_fx_provider and shows that provider's shortlist", async () => {
    await page.click(".cmp-model button");
    await page.click('.cmp-provider-row button:text-is("Codex subscription")');
    await page.waitForFunction(() => document.querySelector(".cmp-model-label")?.textContent === "gpt-6-astra");
    expect(sent.filter((x) => x.cmd === "set_fx_provider").map((x) => x.args)).toEqual([{ provider: "codex" }]);
    expect(JSON.parse(readFileSync(fxSettings, "utf8")).provider).toBe("codex");
    await page.waitForFunction(() => document.querySelectorAll(".cmp-model-menu .cmp-model-row").length === 2);
    expect(await pressed()).toEqual(["Codex subscription"]);
    expect(await menuModels()).toEqual(["gpt-6-astra", "gpt-5.6-sol"]);
    const starred = JSON.parse((await page.evaluate(() => localStorage.getItem("ulo.starredModelsByHarness")))!);
    expect(starred).toMatchObject({ "fx:grok": ["grok-4.6"], "fx:codex": ["gpt-6-astra", "gpt-5.6-sol"] });
  });

  it("draws the provider row and an effort sub-menu, light and dark", async () => {
    const dir = join(shotsDir(), "composer");
    mkdirSync(dir, { recursive: true });
    for (const mode of ["light", "dark"] as const) {
      const shot = await open(server, { "ulo.composerPrefs": { harness: "fx" } }, mode);
      await shot.page.waitForFunction(() => document.querySelector(".cmp-model-label")?.textContent === "gpt-6-astra");
      await shot.page.click(".cmp-model button");
      await shot.page.hover('.cmp-model-row[data-model="gpt-5.6-sol"]');
      await shot.page.waitForSelector(".cmp-submenu");
      await shot.page.screenshot({ path: join(dir, `fx-provider-efforts-${mode}.png`) });
      expect(shot.watch.errors.filter((e) => !e.includes("Failed to load resource"))).toEqual([]);
      await shot.page.close();
    }
  });

  it('logs a failed switch as "[fx provider]" and keeps the provider', async () => {
    // Without its settings file the switch falls to the fx program, which is not installed here.
    rmSync(fxSettings);
    const before = sent.filter((x) => x.cmd === "list_models").length;
    await page.click('.cmp-provider-row button:text-is("Grok subscription")');
    await expect.poll(() => warnings.some((w) => w.startsWith("[fx provider] ")), { timeout: 10000 }).toBe(true);
    expect(await pressed()).toEqual(["Codex subscription"]);
    expect(sent.filter((x) => x.cmd === "list_models").length).toBe(before);
    await page.keyboard.press("Escape");
  });
});

describe("the model button", () => {
  it("keeps the model's name while the agent's models are read again", async () => {
    const server = await serve(onlyProject().home);
    const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
    const watch = watchPage(page);
    let reads = 0;
    let release: (() => void) | null = null;
    let toPage: ((frame: string) => void) | null = null;
    await page.routeWebSocket(/./, (ws) => {
      const real = ws.connectToServer();
      toPage = (frame) => ws.send(frame);
      ws.onMessage((m) => {
        // the second read of the list is held until the test lets it go
        if (typeof m === "string" && m.includes('"list_models"') && m.includes('"claude_code"') && ++reads === 2) {
          release = () => real.send(m);
          return;
        }
        real.send(m);
      });
      real.onMessage((m) => ws.send(m));
    });
    await page.addInitScript(
      `localStorage.setItem("ulo.composerPrefs", ${JSON.stringify(JSON.stringify({ harness: "claude_code", modelByHarness: { claude_code: "sonnet" } }))});`,
    );
    await page.goto(server.address);
    const label = () => page.textContent(".cmp-model-label");
    await page.waitForFunction(() => document.querySelector(".cmp-model-label")?.textContent === "Sonnet 5.5");
    // the agent's list changed: it is read again, and the name stays while it is
    toPage!(JSON.stringify({ event: "models_changed", payload: null }));
    await expect.poll(() => release !== null).toBe(true);
    expect(await label()).toBe("Sonnet 5.5");
    release!();
    await expect.poll(() => reads).toBe(2);
    expect(await label()).toBe("Sonnet 5.5");
    expect(watch.errors.filter((e) => !e.includes("Failed to load resource"))).toEqual([]);
    await page.close();
  });
});

describe("reference chips in the field", () => {
  it("draws issue and pull-request references as chips lying under their text", async () => {
    const p = onlyProject();
    const server = await serve(p.home);
    const dir = join(shotsDir(), "composer");
    mkdirSync(dir, { recursive: true });
    for (const mode of ["light", "dark"] as const) {
      const { page, watch } = await open(server, {}, mode);
      await page.waitForSelector(field);
      await page.fill(field, "Look at #acme/app#12 first, then (#ENG-4) and a#ENG-9 too");
      await page.waitForSelector(".cmp-ref-chip");
      expect(await page.$$eval(".cmp-ref-chip", (c) => c.map((x) => x.textContent))).toEqual(["#acme/app#12", "#ENG-4"]);
      // The layer keeps the field's inner size, so each chip sits on its text.
      const [layer, inner] = await page.$eval(field, (f) => {
        const m = document.querySelector(".cmp-field-mirror") as HTMLElement;
        return [
          [m.offsetWidth, m.offsetHeight],
          [f.clientWidth, f.clientHeight],
        ];
      });
      expect(layer).toEqual(inner);
      // A long text scrolls the field; the layer scrolls with it.
      await page.fill(field, `${"line\n".repeat(40)}#ENG-7 at the end`);
      await page.$eval(field, (f) => (f.scrollTop = f.scrollHeight));
      await page.waitForFunction(
        (sel) => (document.querySelector(".cmp-field-mirror") as HTMLElement).scrollTop === (document.querySelector(sel) as HTMLElement).scrollTop,
        field,
      );
      const chip = await page.$eval(".cmp-ref-chip", (c) => c.getBoundingClientRect().top);
      const box = await page.$eval(field, (f) => f.getBoundingClientRect());
      expect(chip).toBeGreaterThanOrEqual(box.top);
      expect(chip).toBeLessThan(box.bottom);
      await page.fill(field, "Look at #acme/app#12 first, then (#ENG-4) and a#ENG-9 too");
      await page.screenshot({ path: join(dir, `field-chips-${mode}.png`), clip: { x: 0, y: 0, width: 1100, height: 760 } });
      expect(watch.errors.filter((e) => !e.includes("Failed to load resource"))).toEqual([]);
      await page.close();
    }
  });
});

describe("without a project", () => {
  it('says "Attach a project first."', async () => {
    const p = onlyProject();
    writeFileSync(join(p.home, "projects.json"), "[]");
    const server = await serve(p.home);
    const { page } = await open(server);
    await page.waitForSelector(field);
    expect(await page.textContent(".cmp-project button")).toBe("Attach project");
    await page.fill(field, "anything");
    await page.press(field, "Enter");
    await page.waitForSelector('.cmp-error:has-text("Attach a project first.")');
    expect(await page.inputValue(field)).toBe("anything");
    await page.close();
  });
});

describe("screenshots", () => {
  it("draws the composer on a new task and a follow-up with menus open, light and dark", async () => {
    const seed = seedHome(0);
    const server = await serve(seed.home);
    const dir = join(shotsDir(), "composer");
    mkdirSync(dir, { recursive: true });
    for (const mode of ["light", "dark"] as const) {
      const { page, watch } = await open(server, {}, mode);
      await page.waitForSelector(field);
      await page.fill(field, "Fix the flaky login test");
      await page.click(".cmp-model button");
      await page.waitForSelector(".cmp-model-menu");
      await page.screenshot({ path: join(dir, `new-task-model-${mode}.png`) });
      // The whole menu shows above its button, not cut by the new task's sheet.
      const [menuTop, menuBottom, button] = await page.$eval(".cmp-model .cmp-popover", (m) => {
        const r = m.getBoundingClientRect();
        return [r.top, r.bottom, m.parentElement!.querySelector("button")!.getBoundingClientRect().top];
      });
      expect(menuTop).toBeGreaterThanOrEqual(0);
      expect(menuBottom).toBeLessThanOrEqual(button);
      await page.keyboard.press("Escape");
      await page.click(".cmp-worktree input");
      await page.click(".cmp-base button");
      await page.screenshot({ path: join(dir, `new-task-base-${mode}.png`) });
      await page.keyboard.press("Escape");
      await page.click(`.sb-row[data-session="${seed.ids.parent}"]`);
      await page.waitForSelector(`.composer[data-session="${seed.ids.parent}"]`);
      await page.fill(field, "(#");
      await page.waitForSelector(".cmp-completion");
      await page.screenshot({ path: join(dir, `follow-up-hash-${mode}.png`) });
      await page.fill(field, "");
      await page.click(".cmp-permission button");
      await page.screenshot({ path: join(dir, `follow-up-permission-${mode}.png`) });
      expect(watch.errors.filter((e) => !e.includes("Failed to load resource"))).toEqual([]);
      await page.close();
    }
  });
});
