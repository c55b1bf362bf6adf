// The timeline on a session of 100,000 events, beside the same events drawn
// as plain text rows in the same run: first paint of the newest page, frames
// per second while scrolling to the start and back, and the latency from a
// live agent_event frame to its painted row (median and 99th percentile).
// Run by scripts/bench (web_timeline), not by the tests.
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, it } from "vitest";
import type { Page } from "playwright-core";

import { openBrowser, removeHome, startServer } from "../e2e/harness";
import { fakeClaudeEnv, seedHome, sessionItem, wsCall } from "../e2e/list_seed";
import { Log } from "../src/session/fixtures";

const EVENTS = Number(process.env.NOLM_BENCH_EVENTS ?? 100_000);
// Each scrolling pass stops after this long; the figures say how far it got.
const PASS_MS = Number(process.env.NOLM_BENCH_PASS_MS ?? 180_000);
const OUT = process.env.NOLM_BENCH_OUT ?? "/tmp/nolm-bench-timeline.txt";

function report(line: string) {
  console.log(line);
  appendFileSync(OUT, line + "\n");
}
const BIG = "0190f0c0-0000-7000-8000-000000000001";

function bigLog(repo: string): Log {
  const log = new Log(BIG);
  let n = 0;
  while (log.events.length < EVENTS) {
    n++;
    log.user(`Step ${n}: look at part ${n}`);
    for (let k = 0; k < 8 && log.events.length < EVENTS - 3; k++) {
      log.tool(
        k % 2 ? "Read" : "Bash",
        k % 2 ? { file_path: `${repo}/src/part${n}/f${k}.ts` } : { command: `grep -rn part${n} src` },
        `line ${k}\n`.repeat(4),
        {
          toolType: k % 2 ? "file_read" : "shell",
        },
      );
    }
    log.text(`Part ${n} **reads** well; see \`src/part${n}\`.`);
    log.done(`Part ${n} **reads** well; see \`src/part${n}\`.`);
  }
  return log;
}

// Frames of the page's socket, by agent event id, and paints of rows.
const PROBE = `
  window.__frames = new Map();
  window.__painted = new Map();
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...a) {
      super(...a);
      this.addEventListener("message", (m) => {
        if (typeof m.data !== "string" || !m.data.includes('"agent_event"')) return;
        try {
          const f = JSON.parse(m.data);
          if (f.event === "agent_event" && f.payload && f.payload.id) window.__frames.set(f.payload.id, performance.now());
        } catch {}
      });
    }
  };
  new MutationObserver((list) => {
    const seen = [];
    for (const r of list) for (const node of r.addedNodes) {
      if (!(node instanceof Element)) continue;
      for (const el of [node, ...node.querySelectorAll("[data-event]")]) {
        const id = el.getAttribute && el.getAttribute("data-event");
        if (id && window.__frames.has(id) && !window.__painted.has(id)) seen.push(id);
      }
    }
    if (seen.length) requestAnimationFrame(() => setTimeout(() => {
      const t = performance.now();
      for (const id of seen) if (!window.__painted.has(id)) window.__painted.set(id, t);
    }, 0));
  }).observe(document, { childList: true, subtree: true });
`;

// The baseline: the same pages of events as one plain text row each.
async function plainRows(page: Page, port: number, token: string): Promise<{ firstPaint: number; fps: number; rows: number; reachedStart: boolean }> {
  return page.evaluate(
    async ({ port, token, id, passMs }) => {
      const ws = new WebSocket(`ws://127.0.0.1:${port}`);
      let next = 1;
      const waiting = new Map<number, (v: unknown) => void>();
      await new Promise<void>((resolve) => {
        ws.onopen = () => ws.send(JSON.stringify({ v: 1, token }));
        ws.onmessage = (m) => {
          const f = JSON.parse(String(m.data));
          if (typeof f.id === "number") waiting.get(f.id)?.(f.ok);
          else resolve();
        };
      });
      const call = (cmd: string, args: unknown) =>
        new Promise<any>((resolve) => {
          const n = next++;
          waiting.set(n, resolve);
          ws.send(JSON.stringify({ id: n, cmd, args }));
        });
      document.body.innerHTML = "";
      const box = document.createElement("div");
      box.style.cssText = "position:fixed;inset:0;overflow-y:auto;font:13px monospace;background:#fff;color:#000;z-index:99";
      document.body.append(box);
      const line = (e: any) => {
        const d = document.createElement("div");
        const p = e.payload;
        d.textContent = `${e.seq} ${p.type} ${p.text ?? p.name ?? ""}`;
        return d;
      };
      const started = performance.now();
      const view = await call("get_session_by_id", { sessionId: id, turns: 8 });
      for (const e of view.events) box.append(line(e));
      box.scrollTop = box.scrollHeight;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const firstPaint = performance.now() - started;
      let before = view.olderBefore;
      let frames = 0;
      const t0 = performance.now();
      let loading = false;
      await new Promise<void>((done) => {
        const step = () => {
          frames++;
          if (performance.now() - t0 > passMs) return done();
          if (box.scrollTop > 0) box.scrollTop = Math.max(0, box.scrollTop - 600);
          if (box.scrollTop < box.clientHeight && before !== null && !loading) {
            loading = true;
            void call("get_session_page", { sessionId: id, before, turns: 16 }).then((p: any) => {
              const h = box.scrollHeight;
              const frag = document.createDocumentFragment();
              for (const e of p.events) frag.append(line(e));
              box.prepend(frag);
              box.scrollTop += box.scrollHeight - h;
              before = p.olderBefore;
              loading = false;
            });
          }
          if (box.scrollTop === 0 && before === null && !loading) return done();
          requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      });
      const reachedStart = before === null;
      const t1 = performance.now();
      await new Promise<void>((done) => {
        const step = () => {
          frames++;
          box.scrollTop += 600;
          if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1 || performance.now() - t1 > passMs) return done();
          requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      });
      const fps = (frames * 1000) / (performance.now() - t0);
      ws.close();
      return { firstPaint, fps, rows: box.childElementCount, reachedStart };
    },
    { port, token, id: BIG, passMs: PASS_MS },
  );
}

function quantile(values: number[], q: number): number {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))] ?? NaN;
}

it("measures the timeline beside plain text rows", async () => {
  const seeded = seedHome();
  const sessions = join(seeded.home, "sessions");
  const index = JSON.parse(readFileSync(join(sessions, "index.json"), "utf8")) as unknown[];
  index.push(sessionItem(BIG, seeded.repo, { title: "Big history", modified: new Date().toISOString() }));
  writeFileSync(join(sessions, "index.json"), JSON.stringify(index));
  mkdirSync(sessions, { recursive: true });
  writeFileSync(join(sessions, `${BIG}.jsonl`), bigLog(seeded.repo).lines());
  const server = await startServer({ home: seeded.home, env: fakeClaudeEnv() });
  const browser = await openBrowser();
  try {
    const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
    await page.addInitScript(PROBE);
    await page.goto(server.address);
    await page.waitForSelector(`.sb-row[data-session="${BIG}"]`);

    // first paint of the newest page
    const firstPaint = await page.evaluate(async (id) => {
      const t = performance.now();
      (document.querySelector(`.sb-row[data-session="${id}"]`) as HTMLElement).click();
      await new Promise<void>((r) => {
        const check = () => (document.querySelector(".tl-turn .ub-text") ? r() : requestAnimationFrame(check));
        check();
      });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now() - t;
    }, BIG);

    // scrolling to the start (older pages coming in) and back
    report(`events: ${EVENTS}; first paint of the newest page: timeline ${firstPaint.toFixed(1)} ms`);
    // Real wheel turns, as a reader scrolls; frames counted in the page.
    await page.evaluate(() => {
      const w = window as any;
      w.__frameCount = 0;
      const count = () => {
        w.__frameCount++;
        requestAnimationFrame(count);
      };
      requestAnimationFrame(count);
    });
    await page.mouse.move(700, 400);
    const t0 = Date.now();
    const frames0 = await page.evaluate(() => (window as any).__frameCount as number);
    let reachedStart = false;
    while (Date.now() - t0 < PASS_MS) {
      await page.mouse.wheel(0, -1500);
      await page.waitForTimeout(16);
      const state = await page.evaluate(() => {
        const el = document.querySelector(".tl-scroller") as HTMLElement;
        const list = document.querySelector(".tl-list") as HTMLElement;
        return { top: el.scrollTop, older: list.hasAttribute("data-older"), all: list.dataset.drawn === list.dataset.loaded };
      });
      if (state.top === 0 && !state.older && state.all) {
        reachedStart = true;
        break;
      }
    }
    const loaded = Number(await page.locator(".tl-list").getAttribute("data-loaded"));
    const t1 = Date.now();
    while (Date.now() - t1 < PASS_MS) {
      await page.mouse.wheel(0, 3000);
      await page.waitForTimeout(16);
      const bottom = await page.evaluate(() => {
        const el = document.querySelector(".tl-scroller") as HTMLElement;
        return el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
      });
      if (bottom) break;
    }
    const frames = (await page.evaluate(() => (window as any).__frameCount as number)) - frames0;
    const scroll = { fps: (frames * 1000) / (Date.now() - t0), reachedStart, loaded };
    report(
      `timeline scrolling to the start and back: ${scroll.fps.toFixed(1)} fps (${scroll.loaded} turns loaded, start ${scroll.reachedStart ? "reached" : "not reached in the pass"})`,
    );

    // live rows: frames of a flood of agent messages to their paint
    await page.evaluate(() => document.querySelector<HTMLButtonElement>(".tl-bottom")?.click());
    await page.waitForTimeout(2000);
    await wsCall(page, server.port, server.token, "send_msg", {
      sessionId: BIG,
      prompt: "flood 400",
      attachmentPaths: [],
      harness: "claude_code",
      model: "sonnet",
      permissionMode: "auto",
      fast: false,
      cwd: seeded.repo,
      useWorktree: false,
      isNewSession: false,
    });
    await page.waitForSelector('.tl-text:has-text("echo: flood 400")', { timeout: 120_000 });
    await page.waitForTimeout(1000);
    const latencies = await page.evaluate(() => {
      const out: number[] = [];
      const w = window as any;
      for (const [id, t] of w.__painted as Map<string, number>) out.push(t - (w.__frames as Map<string, number>).get(id)!);
      return out;
    });
    report(
      `agent_event frame to painted row, a burst of 400 replies (${latencies.length} rows): median ${quantile(latencies, 0.5).toFixed(1)} ms, p99 ${quantile(latencies, 0.99).toFixed(1)} ms`,
    );
    // One message at a time: each prompt and its reply as they come.
    await page.evaluate(() => {
      (window as any).__painted.clear();
    });
    for (let n = 0; n < 30; n++) {
      await wsCall(page, server.port, server.token, "send_msg", {
        sessionId: BIG,
        prompt: `ping ${n}`,
        attachmentPaths: [],
        harness: "claude_code",
        model: "sonnet",
        permissionMode: "auto",
        fast: false,
        cwd: seeded.repo,
        useWorktree: false,
        isNewSession: false,
      });
      await page.waitForSelector(`.tl-text:has-text("echo: ping ${n}")`, { timeout: 60_000 });
    }
    await page.waitForTimeout(500);
    const steady = await page.evaluate(() => {
      const out: number[] = [];
      const w = window as any;
      for (const [id, t] of w.__painted as Map<string, number>) out.push(t - (w.__frames as Map<string, number>).get(id)!);
      return out;
    });
    report(
      `agent_event frame to painted row, one message at a time (${steady.length} rows): median ${quantile(steady, 0.5).toFixed(1)} ms, p99 ${quantile(steady, 0.99).toFixed(1)} ms`,
    );

    // the baseline, in a fresh page of the same server
    const plain = await browser.newPage({ viewport: { width: 1200, height: 820 } });
    await plain.goto(server.address);
    await plain.waitForSelector(".sb-row");
    const base = await plainRows(plain, server.port, server.token);

    const f = (n: number) => n.toFixed(1);
    report(
      `plain rows: first paint ${f(base.firstPaint)} ms; scrolling ${f(base.fps)} fps (${base.rows} rows, start ${base.reachedStart ? "reached" : "not reached in the pass"})`,
    );
    expect(latencies.length).toBeGreaterThan(0);
  } finally {
    await browser.close();
    await server.stop();
    removeHome(seeded.home);
  }
}, 1_800_000);
