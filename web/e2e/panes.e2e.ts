// The list's project filter and space menus, split groups made by dragging a
// row onto the chat, and the session's tabs and side panel over a seeded log,
// against the real headless server.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";

import { openBrowser, removeHome, startServer, watchPage, type Served } from "./harness";
import { fakeClaudeEnv, HOUR, seedHome, shotsDir, type Seeded } from "./list_seed";

let browser: Browser;
let seed: Seeded;
let server: Served;

const ago = (ms: number) => new Date(Date.now() - ms).toISOString();

// A log with a finished subagent run of its own, a background task, a to-do
// list and a plan request.
function seedLog(home: string, sessionId: string) {
  let n = 0;
  const ev = (payload: Record<string, unknown>, subagent: Record<string, unknown> | null = null) =>
    JSON.stringify({
      id: `0190f0a0-0000-7000-9000-${String(++n).padStart(12, "0")}`,
      sessionId,
      harness: "claude_code",
      seq: n - 1,
      ts: ago(10 * 60_000 - n * 1000),
      turnId: "t-1",
      subagent,
      payload,
    });
  const run = { id: "toolu_run1", label: "Explore" };
  const lines = [
    ev({ type: "user_message", text: "Look around and plan the fix", images: [], issues: [], queued: false }),
    ev({
      type: "tool_call_started",
      callId: "todo1",
      name: "TodoWrite",
      toolType: "other",
      input: {
        todos: [
          { id: "1", content: "Read the login code", status: "completed" },
          { id: "2", content: "Write the fix", status: "in_progress" },
        ],
      },
    }),
    ev({
      type: "tool_call_started",
      callId: "toolu_run1",
      name: "Task",
      toolType: "subagent_spawn",
      input: { description: "Explore the login code", prompt: "Find where the login is checked" },
    }),
    ev({ type: "subagent_started", agentId: "agent-1", label: "Explore", description: "Explore the login code", prompt: null }, run),
    ev({ type: "assistant_text", block: { messageId: "msg_s1", index: 0 }, text: "The check is in auth.ts, line 40." }, run),
    ev({ type: "subagent_completed", agentId: "agent-1", status: "completed", summary: "found it", usage: null }, run),
    ev({ type: "tool_call_completed", callId: "toolu_run1", result: { text: "The check is in auth.ts.", isError: false } }),
    ev({
      type: "permission_requested",
      requestId: "plan-1",
      toolUseId: "toolu_plan",
      toolName: "ExitPlanMode",
      displayName: null,
      title: "Plan",
      description: "Ready to code?",
      input: { plan: "## The plan\n\n1. Fix the check in auth.ts" },
      blockedPath: null,
      decisionReason: null,
      decisionReasonType: null,
      agentId: null,
      options: [{ id: "o1", label: "Yes", kind: "once", behavior: "allow" }],
    }),
    ev({ type: "permission_decided", requestId: "plan-1", toolUseId: "toolu_plan", behavior: "allow", label: "Yes", automatic: false }),
    ev({ type: "assistant_text", block: { messageId: "msg_2", index: 1 }, text: "Plan ready." }),
    ev({ type: "turn_completed", status: "success", finalText: "Plan ready." }),
  ];
  writeFileSync(join(home, "sessions", `${sessionId}.jsonl`), lines.join("\n") + "\n", { mode: 0o600 });
}

// A small striped PNG.
function png(width: number, height: number): Buffer {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b: Buffer) => {
    let c = 0xffffffff;
    for (const x of b) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(body));
    return Buffer.concat([head, body, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.concat(
    Array.from({ length: height }, (_, y) =>
      Buffer.concat([Buffer.from([0]), ...Array.from({ length: width }, (_, x) => Buffer.from((x + y) % 40 < 20 ? [40, 160, 120] : [240, 200, 80]))]),
    ),
  );
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

const IMAGE_NAME = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed.png";
const RECORDING_NAME = "demo-run.mp4";

// A session with an image of the user's and a recording the agent named.
function seedAttachments(home: string, sessionId: string) {
  mkdirSync(join(home, "attachments"), { recursive: true });
  writeFileSync(join(home, "attachments", IMAGE_NAME), png(320, 200));
  mkdirSync(join(home, "browser", "recordings", "s1"), { recursive: true });
  writeFileSync(join(home, "browser", "recordings", "s1", RECORDING_NAME), "not a video");
  const recording = join(home, "browser", "recordings", "s1", RECORDING_NAME);
  let n = 0;
  const ev = (payload: Record<string, unknown>) =>
    JSON.stringify({
      id: `0190f0a0-0000-7000-9100-${String(++n).padStart(12, "0")}`,
      sessionId,
      harness: "claude_code",
      seq: n - 1,
      ts: ago(5 * 60_000 - n * 1000),
      turnId: "t-1",
      subagent: null,
      payload,
    });
  const lines = [
    ev({
      type: "user_message",
      text: "Record the demo like this",
      images: [{ path: join(home, "attachments", IMAGE_NAME), url: null, mimeType: "image/png" }],
      issues: [],
      queued: false,
    }),
    ev({ type: "assistant_text", block: { messageId: "msg_r1", index: 0 }, text: `Recorded it: ${recording}` }),
    ev({ type: "turn_completed", status: "success", finalText: `Recorded it: ${recording}` }),
  ];
  writeFileSync(join(home, "sessions", `${sessionId}.jsonl`), lines.join("\n") + "\n", { mode: 0o600 });
}

beforeAll(async () => {
  seed = seedHome();
  // Three projects (one repository's worktree among them) in four spaces.
  const extra = ["docs", "site"].map((name) => {
    const dir = join(seed.home, "work", name);
    mkdirSync(dir, { recursive: true });
    return dir;
  });
  writeFileSync(
    join(seed.home, "projects.json"),
    JSON.stringify([
      { path: seed.repo, name: "app", space: "Work", lastSelected: ago(HOUR) },
      { path: extra[0], name: "docs", space: "Writing", lastSelected: ago(2 * HOUR) },
      { path: extra[1], name: "site", space: "Home", lastSelected: ago(3 * HOUR) },
    ]),
  );
  seedLog(seed.home, seed.ids.parent);
  seedAttachments(seed.home, seed.ids.childB);
  server = await startServer({ home: seed.home, env: fakeClaudeEnv() });
  browser = await openBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.stop();
  if (seed) removeHome(seed.home);
});

async function open(prefs: Record<string, unknown> = {}, options: { width?: number; botChat?: string; answers?: Record<string, unknown> } = {}): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: options.width ?? 1280, height: 800 } });
  if (options.botChat) await passLink(page, options.botChat, options.answers);
  const init = Object.entries(prefs)
    .map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(typeof v === "string" ? v : JSON.stringify(v))});`)
    .join("\n");
  await page.addInitScript(init);
  await page.goto(server.address);
  await page.waitForSelector(".sb-row");
  return page;
}

const row = (id: string) => `.sb-row[data-session="${id}"]`;

const BOT_ID = "0190f0a0-0000-7000-8000-00000000b0b0";

// Bots answer a stand-in in this build, so no session is a bot's chat: the
// page's link to the server is passed through with one session marked as one.
async function passLink(page: Page, botChat: string, answers: Record<string, unknown> = {}) {
  const mark = (v: unknown): void => {
    if (Array.isArray(v)) v.forEach(mark);
    else if (v && typeof v === "object") {
      const o = v as Record<string, unknown>;
      if (o.sessionId === botChat && "harness" in o && "title" in o) {
        o.botChat = true;
        o.botId ??= BOT_ID;
      }
      Object.values(o).forEach(mark);
    }
  };
  await page.routeWebSocket(/./, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => {
      // the bot's own lists answer from here too
      const call = typeof m === "string" && m.includes('"cmd"') ? JSON.parse(m) : null;
      if (call && call.cmd in answers) return ws.send(JSON.stringify({ id: call.id, ok: answers[call.cmd] }));
      server.send(m);
    });
    server.onMessage((m) => {
      if (typeof m !== "string" || !m.includes(botChat)) return ws.send(m);
      const frame = JSON.parse(m);
      mark(frame);
      ws.send(JSON.stringify(frame));
    });
  });
}

describe("the list's menus", () => {
  it("lists 3 or more projects in a hover menu over the filter, and picks one", async () => {
    const page = await open();
    await page.hover(".sb-filter");
    const names = await page.$$eval(".sb-pick[aria-label='Projects'] button", (b) => b.map((x) => x.textContent));
    expect(names).toEqual(["All Projects", "app", "docs", "site"]);
    await page.click(".sb-pick button:text-is('docs')");
    await page.waitForSelector(".sb-filter:text-is('docs')");
    expect(await page.evaluate(() => localStorage.getItem("ulo.projectFilter"))).toContain("docs");
    expect(await page.textContent(".sb-empty")).toBe("No tasks in this project.");
    await page.close();
  });

  it("steps the filter by click, each step kept a second before the next counts from it", async () => {
    const page = await open();
    await page.click(".sb-filter");
    await page.click(".sb-filter");
    await page.waitForSelector(".sb-filter:text-is('docs')");
    await page.waitForTimeout(1100);
    await page.click(".sb-filter");
    await page.waitForSelector(".sb-filter:text-is('site')");
    await page.close();
  });

  it("opens a menu of the spaces once there are 4 or more", async () => {
    const page = await open({ "ulo.spaces": ["Work", "Writing", "Home", "Later"] });
    await page.click(".sb-space");
    const names = await page.$$eval(".sb-pick[aria-label='Spaces'] button", (b) => b.map((x) => x.textContent));
    expect(names).toEqual(["All Spaces", "Work", "Writing", "Home", "Later"]);
    await page.click(".sb-pick button:text-is('Work')");
    await page.waitForSelector(".sb-space[aria-label='Space: Work']");
    await page.close();
  });

  it("shows the space switcher and Settings in the title strip at the sidebar's right edge while the sidebar is wider than its rail, at the rail's foot as badges", async () => {
    const page = await open();
    const edges = await page.$eval(".title-strip .title-sidebar-end", (end) => {
      const space = end.querySelector(".sb-space");
      return {
        labels: [...end.querySelectorAll("button")].map((b) => b.getAttribute("aria-label")),
        end: Math.round(end.getBoundingClientRect().right),
        sidebar: Math.round(document.querySelector(".sidebar")!.getBoundingClientRect().right),
        inSidebar: document.querySelector(".sidebar .sb-space") !== null || space === null,
      };
    });
    expect(edges).toEqual({ labels: ["Space: All Spaces", "Settings"], end: edges.sidebar, sidebar: edges.sidebar, inSidebar: false });
    await page.click("[aria-label='Toggle sidebar']");
    await page.waitForSelector(".sb-space", { state: "detached" });
    expect(await page.$(".title-strip [aria-label='Settings']")).toBeNull();
    await page.close();
    const rail = await open({ "ulo.sidebarWidth": 56 });
    expect(await rail.$$eval(".title-strip .sb-space, .title-strip [aria-label='Settings']", (b) => b.length)).toBe(0);
    // The rail keeps them at its foot: the space as its letter, its name as the tooltip.
    const foot = await rail.$eval(".sidebar .sb-foot", (f) => {
      const space = f.querySelector<HTMLElement>(".sb-space")!;
      const rail = document.querySelector(".sidebar")!.getBoundingClientRect();
      return {
        labels: [...f.querySelectorAll("button")].map((b) => b.getAttribute("aria-label")),
        badge: getComputedStyle(space, "::before").content,
        tooltip: space.title,
        inside: [...f.querySelectorAll("button")].every((b) => b.getBoundingClientRect().right <= rail.right && b.getBoundingClientRect().width > 0),
      };
    });
    expect(foot).toEqual({ labels: ["Space: All Spaces", "Settings"], badge: '"A"', tooltip: "All Spaces", inside: true });
    await rail.click(".sb-foot .sb-space");
    await rail.waitForSelector(".sb-foot .sb-space[aria-label='Space: Work'][title='Work']");
    await rail.close();
  });

  it("cycles fewer than 4 spaces on click", async () => {
    const page = await open();
    await page.click(".sb-space");
    await page.waitForSelector(".sb-space[aria-label='Space: Work']");
    expect(await page.$(".sb-pick")).toBeNull();
    await page.close();
  });
});

async function dragOnto(page: Page, from: string, to: string, fx: number, fy: number): Promise<string | null> {
  const source = (await page.$(from))!;
  const target = (await page.$(to))!;
  const a = (await source.boundingBox())!;
  const b = (await target.boundingBox())!;
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width * fx, b.y + b.height * fy, { steps: 8 });
  await page.mouse.move(b.x + b.width * fx + 1, b.y + b.height * fy + 1, { steps: 2 });
  const label = await page.$eval(".drop-label", (e) => e.textContent).catch(() => null);
  await page.mouse.up();
  return label;
}

describe("split groups by drag and drop", () => {
  it("offers the drop regions, opens a group on the right, then moves inside it", async () => {
    const page = await open();
    const watched = watchPage(page);
    await page.click(row(seed.ids.groupA));
    await page.waitForSelector(`.session-page[data-selected="${seed.ids.groupA}"]`);
    expect(await dragOnto(page, row(seed.ids.groupB), ".split-area", 0.95, 0.5)).toBe("Open on the right");
    await page.waitForSelector(`.split-pane[data-pane-session="${seed.ids.groupB}"]`);
    const groups = JSON.parse((await page.evaluate(() => localStorage.getItem("ulo.splitGroups")))!);
    expect(groups).toEqual([{ id: 1, columns: [[seed.ids.groupA], [seed.ids.groupB]], space: null }]);
    expect(await page.$$eval(".sb-section[data-section='group:1'] .sb-row", (r) => r.length)).toBe(2);
    // both in the group now: the labels move
    expect(await dragOnto(page, row(seed.ids.groupB), `.split-pane[data-pane-session="${seed.ids.groupA}"]`, 0.5, 0.5)).toBe("Swap");
    await page.waitForFunction((id) => document.querySelector(".split-column .split-pane")?.getAttribute("data-pane-session") === id, seed.ids.groupB);
    expect(await dragOnto(page, row(seed.ids.parent), `.split-pane[data-pane-session="${seed.ids.groupA}"]`, 0.5, 0.9)).toBe("Open below");
    await page.waitForSelector(`.split-pane[data-pane-session="${seed.ids.parent}"]`);
    // Close pane takes a session out; a group of one disappears
    await page.click(`.split-pane[data-pane-session="${seed.ids.parent}"] .pane-close`);
    await page.click(`.split-pane[data-pane-session="${seed.ids.groupA}"] .pane-close`);
    await page.waitForFunction(() => !document.querySelector(".split-pane"));
    expect(await page.evaluate(() => localStorage.getItem("ulo.splitGroups"))).toBe("[]");
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  it("reads Open when the chat is empty", async () => {
    const page = await open();
    await page.click(".sb-new");
    expect(await dragOnto(page, row(seed.ids.groupB), ".split-area", 0.5, 0.5)).toBe("Open");
    await page.waitForSelector(`.session-page[data-selected="${seed.ids.groupB}"]`);
    await page.close();
  });
});

describe("resizing split panes by their divider", () => {
  it("trades width between the two panes beside the divider, each keeping 360 pixels", async () => {
    const page = await open({ "ulo.splitGroups": [{ id: 7, columns: [[seed.ids.groupA], [seed.ids.groupB]], space: null }] });
    const watched = watchPage(page);
    await page.click(row(seed.ids.groupA));
    await page.waitForSelector(`.split-pane[data-pane-session="${seed.ids.groupB}"]`);
    const widths = () => page.$$eval(".split-columns .pane-cell", (c) => c.map((x) => Math.round(x.getBoundingClientRect().width)));
    const even = await widths();
    expect(even).toHaveLength(2);
    expect(Math.abs(even[0] - even[1])).toBeLessThanOrEqual(1);
    const box = (await (await page.$(".split-columns .pane-divider"))!.boundingBox())!;
    const drag = async (dx: number) => {
      const start = await (await page.$(".split-columns .pane-divider"))!.boundingBox();
      await page.mouse.move(start!.x + 3, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(start!.x + 3 + dx, box.y + box.height / 2, { steps: 6 });
      await page.mouse.up();
    };
    await drag(120);
    const moved = await widths();
    expect(Math.abs(moved[0] - (even[0] + 120))).toBeLessThanOrEqual(2);
    expect(Math.abs(moved[1] - (even[1] - 120))).toBeLessThanOrEqual(2);
    await drag(1000);
    const most = await widths();
    expect(most[1]).toBe(360);
    expect(Math.abs(most[0] + most[1] - (even[0] + even[1]))).toBeLessThanOrEqual(2);
    // the arrow keys move it by 16 pixels
    await page.focus(".split-columns .pane-divider");
    await page.keyboard.press("ArrowLeft");
    const keyed = await widths();
    expect(Math.abs(keyed[1] - 376)).toBeLessThanOrEqual(1);
    // the widths stay when the group is shown again
    await page.click(row(seed.ids.parent));
    await page.click(row(seed.ids.groupA));
    await page.waitForSelector(".split-columns .pane-cell");
    expect(Math.abs((await widths())[1] - 376)).toBeLessThanOrEqual(2);
    expect(watched.errors).toEqual([]);
    await page.close();
  });
});

describe("splitting the page with a tab", () => {
  it("drags a bot's task tab out over the page into a group with the chat, moves its members with Alt and closes one", async () => {
    const page = await open({}, { width: 1400, botChat: seed.ids.parent });
    const watched = watchPage(page);
    const taskTab = `.tab[data-tab="task:${seed.ids.childA}"]`;
    await page.click(row(seed.ids.parent));
    await page.waitForSelector(`.bot-chat-page[data-selected="${seed.ids.parent}"]`);
    await page.click("button[aria-label='Toggle panel']");
    await page.waitForSelector(".side-panel[data-view='tasks']");
    await page.click(".side-panel .tasks-line:has(.tasks-title:text-is('First child'))");
    await page.waitForSelector(`${taskTab}[aria-selected='true']`);
    // the task in front hides the panel; the chat brings it back
    await page.waitForFunction(() => !document.querySelector(".side-panel"));
    await page.click(".tab[data-tab='chat']");
    await page.waitForSelector(".side-panel");
    // 1400 less the list and the panel leaves too little for two 360-pixel panes
    expect(await dragOnto(page, taskTab, ".split-area", 0.2, 0.5)).toBeNull();
    expect(await page.$(".tab-group")).toBeNull();
    await page.click("button[aria-label='Toggle panel']");
    await page.waitForFunction(() => !document.querySelector(".side-panel"));
    expect(await dragOnto(page, taskTab, ".split-area", 0.2, 0.5)).toBe("Split left");
    await page.waitForSelector(".tab.tab-group[aria-selected='true']");
    expect(await page.textContent(".tab-group .tab-label")).toBe("First child and Parent task");
    const members = () => page.$$eval(".tab-member", (m) => m.map((x) => x.getAttribute("data-member")));
    expect(await members()).toEqual([`task:${seed.ids.childA}`, "chat"]);
    expect(await page.getAttribute(`.tab-member[data-member="task:${seed.ids.childA}"]`, "data-focused")).not.toBeNull();
    await page.screenshot({ path: join(shotsDir(), "tab-group-light.png") });
    // a plain drag of a member's header moves nothing; with Alt it moves
    await dragOnto(page, ".tab-member[data-member='chat'] .pane-head", ".tab-member:first-child .pane-head", 0.3, 0.5);
    expect(await members()).toEqual([`task:${seed.ids.childA}`, "chat"]);
    await page.keyboard.down("Alt");
    await dragOnto(page, ".tab-member[data-member='chat'] .pane-head", ".tab-member:first-child .pane-head", 0.3, 0.5);
    await page.keyboard.up("Alt");
    await page.waitForFunction(() => document.querySelector(".tab-member")?.getAttribute("data-member") === "chat");
    // closing the task leaves the chat alone in the strip
    await page.click(`.tab-member[data-member="task:${seed.ids.childA}"] .pane-close`);
    await page.waitForFunction(() => !document.querySelector(".tab-group"));
    expect(await page.$$eval(".tab", (t) => t.map((x) => x.getAttribute("data-tab")))).toEqual(["chat"]);
    await page.keyboard.press("Control+Shift+T");
    await page.waitForSelector(`${taskTab}[aria-selected='true']`);
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  it("splits to the right, and takes a screenshot of the group in the dark", async () => {
    const page = await open({ "ulo.mode": "dark" }, { width: 1400, botChat: seed.ids.parent });
    await page.click(row(seed.ids.parent));
    await page.click("button[aria-label='Toggle panel']");
    await page.click(".side-panel .tasks-line:has(.tasks-title:text-is('First child'))");
    await page.click(".tab[data-tab='chat']");
    await page.click("button[aria-label='Toggle panel']");
    await page.waitForFunction(() => !document.querySelector(".side-panel"));
    // mid-drag: the region and its label
    const tab = (await (await page.$(`.tab[data-tab="task:${seed.ids.childA}"]`))!.boundingBox())!;
    const area = (await (await page.$(".split-area"))!.boundingBox())!;
    await page.mouse.move(tab.x + tab.width / 2, tab.y + tab.height / 2);
    await page.mouse.down();
    await page.mouse.move(area.x + area.width * 0.8, area.y + area.height / 2, { steps: 8 });
    await page.mouse.move(area.x + area.width * 0.8 + 1, area.y + area.height / 2 + 1, { steps: 2 });
    expect(await page.textContent(".drop-label")).toBe("Split right");
    await page.screenshot({ path: join(shotsDir(), "tab-split-dark.png") });
    await page.mouse.up();
    await page.waitForSelector(".tab.tab-group");
    expect(await page.$$eval(".tab-member", (m) => m.map((x) => x.getAttribute("data-member")))).toEqual(["chat", `task:${seed.ids.childA}`]);
    await page.screenshot({ path: join(shotsDir(), "tab-group-dark.png") });
    await page.close();
  });
});

describe("a bot's library and routines", () => {
  it("end the More view of a bot's chat, pinned entries first, each routine with its schedule and switch", async () => {
    for (const mode of ["light", "dark"]) {
      const now = Date.now();
      const page = await open(
        { "ulo.mode": mode },
        {
          botChat: seed.ids.parent,
          answers: {
            list_library: {
              docs: [{ rel: "notes/release.md", path: "/b/notes/release.md", title: "Release checklist", modified: ago(HOUR) }],
              items: [
                { id: "i1", kind: "link", target: "https://example.com/guide/", title: null, added: ago(60_000) },
                { id: "i2", kind: "file", target: "/w/shots/home.png", title: null, added: ago(3 * HOUR) },
              ],
              pinned: ["item:i2"],
            },
            list_routines: [
              { id: "r1", name: "Nightly digest", prompt: "sum up", paused: true, nextRun: null, schedule: { days: [0, 1, 2, 3, 4], at: "07:00" } },
              {
                id: "r2",
                name: "Triage",
                prompt: "triage",
                paused: false,
                nextRun: new Date(now + 25 * 60_000 + 20_000).toISOString(),
                schedule: { everyMinutes: 120 },
              },
            ],
          },
        },
      );
      const watched = watchPage(page);
      await page.click(row(seed.ids.parent));
      await page.waitForSelector(`.bot-chat-page[data-selected="${seed.ids.parent}"]`);
      await page.click("button[aria-label='Toggle panel']");
      await page.waitForSelector(".side-panel[data-view='tasks']");
      // the tab names, without the Tasks tab's count
      expect(await page.$$eval(".panel-tabs [role='tab']", (t) => t.map((x) => x.childNodes[0]?.textContent))).toEqual(["Tasks", "More"]);
      await page.click(".panel-tabs [data-panel-tab='more']");
      await page.waitForSelector(".bot-library .lib-row");
      expect(await page.$$eval(".bot-library .lib-open", (r) => r.map((x) => x.getAttribute("aria-label")))).toEqual([
        "Open home",
        "Open example.com/guide",
        "Open Release checklist",
      ]);
      expect(await page.textContent(".bot-library .lib-row:first-child .lib-pin")).toBe("Pinned");
      expect(await page.$$eval(".routine-when", (r) => r.map((x) => x.textContent))).toEqual(["Every 2h · Next in 25m", "Weekdays at 07:00 · Paused"]);
      expect(await page.getAttribute(".routine-switch >> nth=0", "aria-label")).toBe("Turn off Triage");
      await page.click(".bot-library .lib-row:first-child [aria-haspopup='menu']");
      expect(await page.$$eval(".bot-library .lib-menu [role='menuitem']", (m) => m.map((x) => x.textContent))).toEqual(["Unpin", "Copy path", "Remove"]);
      await page.screenshot({ path: join(shotsDir(), `bot-more-${mode}.png`) });
      expect(watched.errors).toEqual([]);
      await page.close();
    }
  });
});

describe("the attachment viewer", () => {
  it("lists the user's image and the recording a reply named, and opens each in the viewer", async () => {
    for (const mode of ["light", "dark"]) {
      const page = await open({ "ulo.mode": mode });
      const watched = watchPage(page);
      await page.click(row(seed.ids.childB));
      await page.click("button[aria-label='Toggle panel']");
      // the panel opens on the changes; More is a click away
      await page.click(".panel-tabs [data-panel-tab='more']");
      await page.waitForSelector(".side-panel[data-view='more'] .attach");
      const listed = await page.$$eval(".attach", (a) =>
        a.map((x) => [x.getAttribute("data-kind"), x.querySelector(".attach-name")?.textContent, !!x.querySelector(".attach-who")]),
      );
      expect(listed).toEqual([
        ["recording", "demo-run", false],
        ["image", "Image", true],
      ]);
      expect(await page.$$eval("[aria-label='Show attachments from'] button", (b) => b.map((x) => x.textContent))).toEqual(["All", "You", "AI"]);
      await page.click(".attach[data-kind='image']");
      await page.waitForSelector(".viewer[aria-label='Image'] img.viewer-media");
      await page.waitForFunction(() => (document.querySelector<HTMLImageElement>(".viewer img.viewer-media")?.naturalWidth ?? 0) === 320);
      await page.screenshot({ path: join(shotsDir(), `viewer-${mode}.png`) });
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => !document.querySelector(".viewer"));
      // a file the page cannot play is read, and reads as no video
      await page.click(".attach[data-kind='recording']");
      await page.waitForSelector(".viewer[aria-label='demo-run'] .viewer-error:text-is(\"This video's format can't be played here.\")");
      await page.click(".viewer-close");
      await page.waitForFunction(() => !document.querySelector(".viewer"));
      expect(watched.errors.filter((e) => !/Failed to load resource|MEDIA_ERR|media/i.test(e))).toEqual([]);
      await page.close();
    }
  });
});

describe("tabs and the side panel over a seeded log", () => {
  it("opens a finished subagent in a tab, closes it by middle click, and steps the panel's views", async () => {
    const page = await open();
    const watched = watchPage(page);
    await page.click(row(seed.ids.parent));
    await page.click("button[aria-label='Toggle panel']");
    await page.waitForSelector(".side-panel");
    const views = await page.$$eval(".panel-tabs [role='tab']", (t) => t.map((x) => x.textContent));
    expect(views).toEqual(["Changes", "Plan", "More"]);
    await page.click(".panel-tabs [data-panel-tab='plan']");
    // drawn as Markdown
    expect(await page.textContent(".plan-view h2")).toBe("The plan");
    expect(await page.textContent(".plan-view ol li")).toBe("Fix the check in auth.ts");
    await page.click("button[aria-label='Next panel view']");
    await page.waitForSelector(".side-panel[data-view='more']");
    const todos = await page.$$eval(".todo-list li", (l) => l.map((x) => x.textContent));
    expect(todos).toEqual(["✓Read the login code", "◐Write the fix"]);
    expect(await page.textContent(".run[data-run='toolu_run1'] .run-title")).toBe("Explore the login code");
    expect(await page.textContent(".more-section[aria-label='Attachments'] .panel-empty")).toBe("None yet.");
    await page.click(".run[data-run='toolu_run1'] .run-line");
    await page.waitForSelector(".tab[data-tab='subagent:toolu_run1'][aria-selected='true']");
    expect(await page.textContent(".subagent-view")).toContain("The check is in auth.ts, line 40.");
    expect(await page.textContent(".subagent-view .sv-bubble")).toBe("Find where the login is checked");
    await page.click(".tab[data-tab='subagent:toolu_run1']", { button: "middle" });
    await page.waitForFunction(() => !document.querySelector(".tab[data-tab='subagent:toolu_run1']"));
    expect(await page.getAttribute(".tab[data-tab='chat']", "aria-selected")).toBe("true");
    await page.click("button[aria-label='Toggle panel']");
    await page.waitForFunction(() => !document.querySelector(".side-panel"));
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  it("scrolls the active tab into the strip's view and gives the title tab its title", async () => {
    const page = await open({}, { width: 900 });
    const watched = watchPage(page);
    // a session with a branch: its chip shares the title tab
    await page.click(row(seed.ids.worktree));
    for (const name of ["Diff", "Files"]) {
      await page.getByRole("button", { name: "Add a tab" }).click();
      await page.getByRole("menuitem", { name }).click();
    }
    for (let n = 0; n < 6; n++) await page.getByRole("button", { name: "New tab", exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll(".tab-strip .tab").length === 9);
    const seen = () =>
      page.evaluate(() => {
        const strip = document.querySelector(".tab-strip")!;
        const box = strip.getBoundingClientRect();
        const active = document.querySelector(".tab-strip .tab[aria-selected='true']")!.getBoundingClientRect();
        const title = document.querySelector<HTMLElement>(".tab[data-tab='chat'] .st-title-text")!;
        return {
          overflows: strip.scrollWidth > strip.clientWidth,
          activeShown: active.left >= box.left - 1 && active.right <= box.right + 1,
          titleCut: title.scrollWidth > title.clientWidth,
          pageFits: document.documentElement.scrollWidth <= window.innerWidth,
        };
      });
    await page.screenshot({ path: join(shotsDir(), "tabs-narrow-end.png") });
    // the strip is too narrow for them all: the newest, at its end, is in view
    expect(await seen()).toEqual({ overflows: true, activeShown: true, titleCut: false, pageFits: true });
    // the chat tab, scrolled out at the start, comes back by its shortcut
    await page.keyboard.press("Control+1");
    await page.waitForSelector(".tab[data-tab='chat'][aria-selected='true']");
    await page.waitForFunction(() => {
      const strip = document.querySelector(".tab-strip")!.getBoundingClientRect();
      return document.querySelector(".tab[data-tab='chat']")!.getBoundingClientRect().left >= strip.left - 1;
    });
    await page.screenshot({ path: join(shotsDir(), "tabs-narrow-start.png") });
    expect((await seen()).activeShown).toBe(true);
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  it("takes screenshots of the tab strip, the More and the Plan views, light and dark", async () => {
    for (const mode of ["light", "dark"]) {
      const page = await open({ "ulo.mode": mode });
      await page.click(row(seed.ids.parent));
      await page.click("button[aria-label='Toggle panel']");
      await page.click(".panel-tabs [data-panel-tab='more']");
      await page.click(".run[data-run='toolu_run1'] .run-line");
      await page.click(".tab[data-tab='chat']");
      await page.screenshot({ path: join(shotsDir(), `panel-more-${mode}.png`) });
      await page.click(".panel-tabs [data-panel-tab='plan']");
      await page.screenshot({ path: join(shotsDir(), `panel-plan-${mode}.png`) });
      await page.close();
    }
  });
});

describe("quick actions", () => {
  it("shows Commit with uncommitted changes and Run server, and a click sends the prompt to the agent", async () => {
    const page = await open({ "ulo.handoff": [{ kind: "custom", id: "custom-1", label: "", prompt: "write the release notes now" }] });
    const watched = watchPage(page);
    await page.click(row(seed.ids.worktree));
    await page.waitForSelector(".quick-action[data-action='commit']");
    const labels = await page.$$eval(".quick-action", (b) => b.map((x) => x.textContent));
    expect(labels).toEqual(["Commit", "Run server", "write the release"]);
    await page.click(".quick-action[data-action='commit']");
    await page.waitForSelector(".ub-text:text-is('commit your changes')");
    await page.waitForSelector(".tl-text:has-text('commit your changes')", { timeout: 20_000 });
    expect(watched.errors).toEqual([]);
    await page.close();
  });

  it("leaves out a built-in switched off, and shows nothing that can be clicked on the new-task page", async () => {
    const page = await open({ "ulo.handoff": [{ kind: "builtin", id: "runServer", on: false }] });
    await page.click(row(seed.ids.worktree));
    await page.waitForSelector(".quick-action[data-action='commit']");
    expect(await page.$(".quick-action[data-action='runServer']")).toBeNull();
    await page.click(".sb-new");
    await page.waitForFunction(() => !document.querySelector(".quick-action:not([disabled])"));
    await page.close();
  });
});

describe("the keys of tabs, panes and the panel", () => {
  it("closes the subagent tab with tab.close, reopens it in place, picks the last with 9, steps the panel, focuses a pane", async () => {
    const page = await open({
      "ulo.splitGroups": [{ id: 7, columns: [[seed.ids.groupA], [seed.ids.groupB]], space: null }],
    });
    const watched = watchPage(page);
    await page.click(row(seed.ids.parent));
    await page.keyboard.press("Control+Alt+BracketRight");
    await page.waitForSelector(".side-panel[data-view='changes']");
    await page.keyboard.press("Control+Alt+BracketRight");
    await page.waitForSelector(".side-panel[data-view='plan']");
    await page.keyboard.press("Control+Alt+BracketRight");
    await page.waitForSelector(".side-panel[data-view='more']");
    await page.click(".run[data-run='toolu_run1'] .run-line");
    await page.waitForSelector(".tab[data-tab='subagent:toolu_run1'][aria-selected='true']");
    await page.keyboard.press("Control+1");
    await page.waitForSelector(".tab[data-tab='chat'][aria-selected='true']");
    await page.keyboard.press("Control+9");
    await page.waitForSelector(".tab[data-tab='subagent:toolu_run1'][aria-selected='true']");
    await page.keyboard.press("Control+w");
    await page.waitForFunction(() => !document.querySelector(".tab[data-tab='subagent:toolu_run1']"));
    await page.keyboard.press("Control+Shift+T");
    await page.waitForSelector(".tab[data-tab='subagent:toolu_run1'][aria-selected='true']");
    const order = await page.$$eval(".tab", (t) => t.map((x) => x.getAttribute("data-tab")));
    expect(order).toEqual(["chat", "subagent:toolu_run1"]);
    // a split group: pane.focus goes to its second pane
    await page.click(row(seed.ids.groupA));
    await page.waitForSelector(`.split-pane[data-pane-session="${seed.ids.groupB}"]`);
    await page.keyboard.press("Control+Alt+2");
    await page.waitForSelector(`.split-pane[data-pane-session="${seed.ids.groupB}"][data-focused]`);
    expect(watched.errors).toEqual([]);
    await page.close();
  });
});
