// The pull requests view's search: 2,000 rows filtered by the view's terms
// and regrouped by attention on each keystroke, from the key to the next
// paint in Chromium, beside a plain Array.filter of the same rows drawn the
// same way. Run by scripts/bench (web_pulls), not by the tests.
import { appendFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { expect, it } from "vitest";

import { openBrowser } from "../e2e/harness";

const OUT = process.env.NOLM_BENCH_OUT ?? "/tmp/nolm-bench-pulls.txt";
const ROWS = 2_000;
const here = dirname(fileURLToPath(import.meta.url));

function report(line: string) {
  console.log(line);
  appendFileSync(OUT, line + "\n");
}

const pick = (v: number[], q: number) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(v.length * q))] ?? NaN;

// The view's own rules, bundled for the page.
async function rulesBundle(): Promise<string> {
  const out = await build({
    configFile: false,
    logLevel: "silent",
    build: {
      write: false,
      minify: false,
      lib: { entry: join(here, "../src/pulls/view.ts"), formats: ["iife"], name: "pullsView", fileName: () => "view.js" },
    },
  });
  const first = (Array.isArray(out) ? out[0] : out) as { output: { code?: string }[] };
  return first.output.find((o) => o.code)!.code!;
}

const PAGE = `<!doctype html><input id="q"><div id="list"></div><script>
const rows = [];
for (let n = 0; n < ${ROWS}; n++) {
  const kinds = ["CLEAR", "FAILING", "RUNNING"];
  rows.push({ key: "/work/app", repo: "acme/app" + (n % 7), mark: { number: n + 1, url: "https://github.com/acme/app/pull/" + (n + 1), headRefName: "fix-" + (n % 97), isDraft: n % 13 === 0,
    state: "OPEN", checksState: kinds[n % 3], mergeable: "MERGEABLE", mergeStateStatus: n % 5 ? "CLEAN" : "BLOCKED", reviewDecision: null },
    listing: { title: "Change " + n + " of the login and the " + ["parser", "cache", "theme", "docs"][n % 4], author: "user" + (n % 31), updatedAt: new Date(1767225600000 + n * 60000).toISOString(),
      additions: n % 50, deletions: n % 20, commentCount: n % 4, isCrossRepository: n % 17 === 0, reviewRequested: n % 9 === 0, viewerDidAuthor: n % 4 === 0 } });
}
const list = document.getElementById("list");
const draw = (groups) => {
  let html = "";
  for (const g of groups) {
    html += "<h3>" + g.label + " " + g.rows.length + "</h3>";
    for (const r of g.rows) html += '<div class="row"><b>#' + r.mark.number + "</b> " + r.listing.title + " <i>" + r.listing.author + "</i></div>";
  }
  list.innerHTML = html;
};
window.viewPass = (text) => draw(pullsView.groupRows(pullsView.filterRows(rows, { owner: null, repo: null, text })));
window.plainPass = (text) => draw([{ label: "All", rows: rows.filter((r) => r.listing.title.toLowerCase().includes(text.toLowerCase())) }]);
window.timeKeys = async (pass, word) => {
  const q = document.getElementById("q");
  const out = [];
  for (let i = 1; i <= word.length; i++) {
    const t = performance.now();
    q.value = word.slice(0, i);
    window[pass](q.value);
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    out.push(performance.now() - t);
  }
  return out;
};
</script>`;

it("measures filtering and regrouping 2,000 rows per keystroke beside a plain filter", async () => {
  const rules = await rulesBundle();
  expect(rules).toContain("groupRows");
  const browser = await openBrowser();
  try {
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    await page.setContent(PAGE.replace("<script>", `<script>${rules}\n`));
    const words = ["login parser", "#12 change", "cache user1", "the theme", "fix-4 docs"];
    const view: number[] = [];
    const plain: number[] = [];
    for (let round = 0; round < 6; round++)
      for (const w of words) {
        const a = await page.evaluate(
          ([p, x]) => (window as unknown as { timeKeys: (p: string, w: string) => Promise<number[]> }).timeKeys(p, x),
          ["viewPass", w],
        );
        const b = await page.evaluate(
          ([p, x]) => (window as unknown as { timeKeys: (p: string, w: string) => Promise<number[]> }).timeKeys(p, x),
          ["plainPass", w],
        );
        if (round > 0) {
          view.push(...a);
          plain.push(...b);
        }
      }
    report(
      `search over ${ROWS} pull-request rows, filtered and regrouped per key, key to paint: median ${pick(view, 0.5).toFixed(2)} ms, p99 ${pick(view, 0.99).toFixed(2)} ms (${view.length} keys)`,
    );
    report(`baseline, Array.filter of the same rows drawn the same way: median ${pick(plain, 0.5).toFixed(2)} ms, p99 ${pick(plain, 0.99).toFixed(2)} ms`);
    report(`ratio of medians: ${(pick(view, 0.5) / pick(plain, 0.5)).toFixed(2)}x`);
  } finally {
    await browser.close();
  }
});
