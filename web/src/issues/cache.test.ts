import { beforeEach, describe, expect, it } from "vitest";
import { AssetCache, issueCaches, LruMap, type CachedList } from "./cache";
import { changeIssue, type UpdateDeps } from "./updates";
import type { Issue, IssueDetail } from "./logic";

describe("caches", () => {
  it("a list map keeps its newest entries, a read counting as use", () => {
    const m = new LruMap<number>(2);
    m.set("a", 1).set("b", 2);
    expect(m.get("a")).toBe(1);
    m.set("c", 3);
    expect([...m.keys()]).toEqual(["a", "c"]);
  });

  it("attached files stay within their bytes, oldest out first, one request per address", async () => {
    let asked = 0;
    const gate: (() => void)[] = [];
    const cache = new AssetCache(10, (url) => {
      asked++;
      return new Promise((resolve) => gate.push(() => resolve({ dataUrl: url.padEnd(4, "x"), mime: "image/png", bytes: 3 })));
    });
    const one = cache.read("a");
    const two = cache.read("a");
    expect(asked).toBe(1);
    gate.shift()!();
    expect(await one).toEqual(await two);
    for (const u of ["b", "c"]) {
      const r = cache.read(u);
      gate.shift()!();
      await r;
    }
    expect(cache.bytes()).toBeLessThanOrEqual(10);
    expect(cache.get("a")).toBeUndefined();
    expect(cache.get("c")).toBeDefined();
  });

  it("an answer of an older generation is not kept", async () => {
    let release: () => void = () => {};
    const cache = new AssetCache(
      100,
      () => new Promise((resolve) => (release = () => resolve({ dataUrl: "data:image/png;base64,AA", mime: "image/png", bytes: 1 }))),
    );
    const r = cache.read("u");
    issueCaches.clear();
    release();
    await r;
    expect(cache.get("u")).toBeUndefined();
  });
});

describe("status and priority changes", () => {
  const issue: Issue = {
    id: "i1",
    identifier: "ENG-1",
    tracker: "linear",
    title: "One",
    url: "",
    priority: "low",
    state: { id: "s1", name: "Todo", kind: "unstarted" },
  };
  const open = JSON.stringify({
    tracker: "linear",
    text: null,
    scope: "assigned",
    teamId: null,
    projectId: null,
    label: null,
    issueType: null,
    settled: false,
  });
  const done = JSON.stringify({ tracker: "linear", text: null, scope: "assigned", teamId: null, projectId: null, label: null, issueType: null, settled: true });
  const lists = issueCaches.lists as unknown as Map<string, CachedList<Issue>>;
  beforeEach(() => {
    issueCaches.clear();
    lists.set(open, { rows: [issue], at: Date.now() });
    lists.set(done, { rows: [], at: Date.now() });
  });

  it("show at once, go out in order, and only the last answer refreshes the caches", async () => {
    const sent: string[] = [];
    const answers: ((d: IssueDetail) => void)[] = [];
    const deps: UpdateDeps = {
      update: (_i, change) => {
        sent.push(change.priority ?? change.state!.name);
        return new Promise((resolve) => answers.push(resolve));
      },
      failed: () => {},
    };
    const first = changeIssue(issue, { priority: "high" }, deps);
    expect(lists.get(open)!.rows[0].priority).toBe("high");
    const second = changeIssue(issue, { state: { id: "s9", name: "Done", kind: "completed" } }, deps);
    // moved from the open list into the settled one
    expect(lists.get(open)!.rows).toEqual([]);
    expect(lists.get(done)!.rows.map((i) => i.identifier)).toEqual(["ENG-1"]);
    await Promise.resolve();
    expect(sent).toEqual(["high"]);
    const gen = issueCaches.generation;
    answers.shift()!({ ...issue, priority: "high" });
    await first;
    expect(issueCaches.generation).toBe(gen);
    expect(sent).toEqual(["high", "Done"]);
    answers.shift()!({ ...issue, priority: "high", state: { id: "s9", name: "Done", kind: "completed" } });
    await second;
    expect(issueCaches.generation).toBe(gen + 1);
    expect(issueCaches.details.get("ENG-1")?.detail.state?.name).toBe("Done");
  });

  it("a failure undoes the change and says so", async () => {
    const failed: string[] = [];
    await changeIssue(issue, { priority: "urgent" }, { update: () => Promise.reject({ kind: "offline" }), failed: (id, m) => failed.push(`${id}: ${m}`) });
    expect(lists.get(open)!.rows[0].priority).toBe("low");
    expect(failed).toEqual(["ENG-1: Could not reach Linear."]);
  });
});
