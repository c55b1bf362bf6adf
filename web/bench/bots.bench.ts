// Bots: the stall watch's computation over 2,000 tasks of 20 bots beside one
// plain pass sorting the same index items, and the first paint of a sidebar
// of 200 animated faces in Chromium beside the same rows with still faces.
// Run by scripts/bench (web_bots), not by the tests.
import { appendFileSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { expect, it } from "vitest";

import { openBrowser } from "../e2e/harness";
import { BotFace } from "../src/bots/BotFace";
import { botChats, type Bot } from "../src/bots/bots";
import { computeStalls, type ReadyMarks } from "../src/bots/stallWatch";
import { botTaskRows } from "../src/bots/tasks";
import type { SessionIndexItem } from "../src/store/types";

const OUT = process.env.NOLM_BENCH_OUT ?? "/tmp/nolm-bench-bots.txt";
const BOTS = 20;
const TASKS = 2_000;
const ROUNDS = 50;
const FACES = 200;
const here = dirname(fileURLToPath(import.meta.url));

function report(line: string) {
  console.log(line);
  appendFileSync(OUT, line + "\n");
}

const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)] ?? NaN;

function seedItems(): { bots: Bot[]; items: SessionIndexItem[] } {
  const t0 = Date.parse("2026-01-01T00:00:00.000Z");
  const bots: Bot[] = Array.from({ length: BOTS }, (_, b) => ({ id: `b${b}`, name: `Bot ${b}`, path: `/bots/b${b}` }));
  const items: SessionIndexItem[] = [];
  const base = (id: string, over: Partial<SessionIndexItem>): SessionIndexItem => ({
    sessionId: id,
    harness: "claude_code",
    title: id,
    status: "idle",
    cwd: "/work/app",
    projectPath: "/work/app",
    created: new Date(t0).toISOString(),
    modified: new Date(t0).toISOString(),
    archived: false,
    pinned: false,
    ...over,
  });
  for (const bot of bots) items.push(base(`chat-${bot.id}`, { cwd: bot.path, projectPath: bot.path }));
  for (let n = 0; n < TASKS; n++) {
    const bot = bots[n % BOTS];
    // a third nested under an earlier task of the same bot
    const parent = n >= BOTS * 3 && n % 3 === 0 ? `t${n - BOTS}` : `chat-${bot.id}`;
    items.push(
      base(`t${n}`, { parentSessionId: parent, modified: new Date(t0 + ((n * 7919) % 3_600_000)).toISOString(), status: n % 11 ? "idle" : "in_progress" }),
    );
  }
  return { bots, items };
}

it("measures the stall watch beside a plain sort of the same items", () => {
  const { bots, items } = seedItems();
  const now = Date.parse("2026-01-01T02:00:00.000Z");
  const watchPass = () => {
    const marks: ReadyMarks = new Map();
    let stalls = 0;
    for (const bot of bots) {
      const chats = botChats(items, bot).map((c) => c.sessionId);
      const rows = botTaskRows(items, chats, { status: (i) => i.status, asking: new Set(), background: () => false, serving: () => [] });
      stalls += computeStalls(
        rows.map((r) => ({ item: r.item, busy: r.busy, background: false, asking: false, pr: null })),
        marks,
        now,
      ).length;
    }
    return stalls;
  };
  const sortPass = () => [...items].sort((a, b) => Date.parse(b.modified) - Date.parse(a.modified)).length;
  const time = (fn: () => number) => {
    const out: number[] = [];
    for (let r = 0; r < ROUNDS; r++) {
      const t = performance.now();
      fn();
      out.push(performance.now() - t);
    }
    return median(out);
  };
  expect(watchPass()).toBeGreaterThan(0);
  time(watchPass);
  time(sortPass);
  const watch = time(watchPass);
  const sort = time(sortPass);
  report(`stall watch over ${TASKS} tasks of ${BOTS} bots: ${watch.toFixed(2)} ms (median of ${ROUNDS})`);
  report(`baseline, one sort of the same items: ${sort.toFixed(2)} ms`);
  report(`ratio: ${(watch / sort).toFixed(1)}x`);
});

it("measures the first paint of 200 animated faces beside still ones", async () => {
  const css = readFileSync(join(here, "../src/bots/faces.css"), "utf8");
  const rows = (still: boolean) =>
    Array.from(
      { length: FACES },
      (_, n) =>
        `<div class="row">${renderToStaticMarkup(createElement(BotFace, { seed: `bot ${n}`, size: 22, animate: "always", still }))}<span>Bot ${n}</span></div>`,
    ).join("");
  const browser = await openBrowser();
  try {
    const paint = async (still: boolean) => {
      const page = await browser.newPage({ viewport: { width: 400, height: 900 } });
      await page.setContent(`<!doctype html><style>${css} .row{display:flex;gap:8px;height:28px;align-items:center}</style><div id="list"></div>`);
      const ms = await page.evaluate(async (html) => {
        const list = document.getElementById("list")!;
        const t = performance.now();
        list.innerHTML = html;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return performance.now() - t;
      }, rows(still));
      await page.close();
      return ms;
    };
    const animated: number[] = [];
    const stills: number[] = [];
    for (let r = 0; r < 7; r++) {
      animated.push(await paint(false));
      stills.push(await paint(true));
    }
    report(`first paint of ${FACES} animated faces: ${median(animated).toFixed(1)} ms (median of 7)`);
    report(`baseline, the same rows with still faces: ${median(stills).toFixed(1)} ms`);
    report(`ratio: ${(median(animated) / median(stills)).toFixed(2)}x`);
  } finally {
    await browser.close();
  }
});
