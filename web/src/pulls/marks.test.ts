import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MarksStore, RETRY_TICK_MS, serversBack, SettledReads, type LinkHistory } from "./marks";
import type { PrMark, PullRequest } from "./state";

const mark = (number: number, branch: string, over: Partial<PrMark> = {}): PrMark => ({
  number,
  url: `https://github.com/Owner/Repo/pull/${number}`,
  headRefName: branch,
  isDraft: false,
  state: "OPEN",
  checksState: "CLEAR",
  mergeable: "MERGEABLE",
  mergeStateStatus: "CLEAN",
  reviewDecision: null,
  ...over,
});

interface Ask {
  cwd: string;
  resolve: (m: PrMark[]) => void;
  reject: (e: unknown) => void;
}

function fixture(focused = true) {
  const asks: Ask[] = [];
  const store = new MarksStore({
    read: (cwd) => new Promise((resolve, reject) => asks.push({ cwd, resolve, reject })),
    now: () => Date.now(),
    focused: () => focused,
  });
  const flush = () => vi.advanceTimersByTimeAsync(0);
  return { store, asks, flush };
}

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
afterEach(() => vi.useRealTimers());

describe("the marks store", () => {
  it("keeps the most relevant mark per branch and serves the sidebar and lookups", async () => {
    const { store, asks, flush } = fixture();
    store.watch(["/p"]);
    expect(asks.map((a) => a.cwd)).toEqual(["/p"]);
    asks[0].resolve([mark(1, "feat", { state: "MERGED" }), mark(2, "feat", { isDraft: true }), mark(3, "other", { checksState: "RUNNING" })]);
    await flush();
    expect(store.markFor("/p", "feat")?.number).toBe(2);
    expect(store.prInfo("/p", "other")).toEqual({ number: 3, state: "OPEN", open: true, merged: false, checksRunning: true });
    expect(store.markByNumber("/p", 3)?.headRefName).toBe("other");
    expect(store.slugOf("/p")).toBe("owner/repo");
    expect(store.readAtOf("/p")).toBe(1_000_000);
    // a second watch within two minutes reads nothing
    store.watch(["/p"]);
    expect(asks).toHaveLength(1);
  });

  it("reads a watched project again once its last read is two minutes old, and no timer reads it for its age", async () => {
    const { store, asks, flush } = fixture(false);
    store.start();
    store.watch(["/p"]);
    asks[0].resolve([mark(1, "feat")]);
    await flush();
    await vi.advanceTimersByTimeAsync(50_000);
    void store.refreshAll();
    await flush();
    asks[1].resolve([mark(1, "feat")]);
    await flush();
    // the short tick retries failed projects only, however old a read is
    await vi.advanceTimersByTimeAsync(130_000);
    expect(asks).toHaveLength(2);
    // watched again two minutes after that read: read
    store.watch(["/p"]);
    expect(asks).toHaveLength(3);
    // a read that failed without counting waits as long before the next
    asks[2].reject({ kind: "no_remote" });
    await flush();
    await vi.advanceTimersByTimeAsync(110_000);
    store.watch(["/p"]);
    expect(asks).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(10_000);
    store.watch(["/p"]);
    expect(asks).toHaveLength(4);
    store.stop();
  });

  it("counts failures except a missing tool or remote, and retries on the doubling delay", async () => {
    const { store, asks, flush } = fixture();
    store.start();
    store.watch(["/p"]);
    asks[0].reject({ kind: "no_cli" });
    await flush();
    expect(store.errorOf("/p")).toEqual({ kind: "no_cli" });
    expect(store.failuresOf("/p")).toBe(0);
    void store.refreshAll();
    await flush();
    for (let n = 1; n <= 4; n++) {
      asks.at(-1)!.reject(new Error(`down ${n}`));
      await flush();
      expect(store.failuresOf("/p")).toBe(n);
      if (n < 4) {
        await vi.advanceTimersByTimeAsync(15_000 * 2 ** (n - 1) + RETRY_TICK_MS);
      }
    }
    // the fourth failure waits two minutes: nothing before, a read after
    const before = asks.length;
    await vi.advanceTimersByTimeAsync(120_000 - RETRY_TICK_MS);
    expect(asks.length).toBe(before);
    await vi.advanceTimersByTimeAsync(RETRY_TICK_MS);
    expect(asks.length).toBe(before + 1);
    asks.at(-1)!.resolve([]);
    await flush();
    expect([store.failuresOf("/p"), store.errorOf("/p")]).toEqual([0, null]);
    store.stop();
  });

  it("checkouts of one repository share a round, the one with fewer failures first", async () => {
    const { store, asks, flush } = fixture();
    store.watch(["/a", "/b"]);
    asks[0].resolve([mark(1, "x")]);
    asks[1].resolve([mark(1, "x")]);
    await flush();
    // /a fails once, so /b goes first next time
    void store.refreshProjects(["/a"]);
    asks.at(-1)!.reject(new Error("flaky"));
    await flush();
    asks.length = 0;
    void store.refreshRepo("owner/repo");
    await flush();
    expect(asks.map((a) => a.cwd)).toEqual(["/b"]);
    asks[0].resolve([mark(1, "x", { state: "MERGED" })]);
    await flush();
    expect(store.markFor("/a", "x")?.state).toBe("MERGED");
    expect(asks).toHaveLength(1);
  });

  it("a checkout that does not answer in 20 s gives way to the next", async () => {
    const { store, asks, flush } = fixture();
    store.watch(["/a", "/b"]);
    asks[0].resolve([mark(1, "x")]);
    asks[1].resolve([mark(1, "x")]);
    await flush();
    asks.length = 0;
    void store.refreshRepo("owner/repo");
    await flush();
    expect(asks.map((a) => a.cwd)).toEqual(["/a"]);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(asks.map((a) => a.cwd)).toEqual(["/a", "/b"]);
  });

  it("an answer begun before a write is ignored; a forced read waits for the running one", async () => {
    const { store, asks, flush } = fixture();
    store.watch(["/p"]);
    await vi.advanceTimersByTimeAsync(10);
    void store.refreshAfterWrite();
    await flush();
    // the running read is waited for, not doubled
    expect(asks).toHaveLength(1);
    asks[0].resolve([mark(1, "old")]);
    await flush();
    expect(store.markFor("/p", "old")).toBeUndefined();
    expect(asks).toHaveLength(2);
    asks[1].resolve([mark(2, "new")]);
    await flush();
    expect(store.markFor("/p", "new")?.number).toBe(2);
  });

  it("announces changed branches, marks merged at once, and re-reads on a stale mark", async () => {
    const { store, asks, flush } = fixture();
    const heard: string[] = [];
    store.onBranch((slug, branch) => heard.push(`${slug} ${branch}`));
    store.watch(["/p"]);
    asks[0].resolve([mark(4, "feat", { checksState: "RUNNING" })]);
    await flush();
    expect(heard).toEqual(["owner/repo feat"]);
    store.markMerged("/p", 4);
    expect(store.markFor("/p", "feat")?.state).toBe("MERGED");
    expect(heard).toHaveLength(2);

    const { store: s2, asks: a2, flush: f2 } = fixture();
    s2.watch(["/p"]);
    a2[0].resolve([mark(4, "feat", { checksState: "RUNNING" })]);
    await f2();
    const done = { ...mark(4, "feat"), checks: [{ name: "ci", state: "success" }], updatedAt: "2026-01-01" } as unknown as PullRequest;
    expect(s2.checkBranch("/p", "feat", [done])).toBe(true);
    await f2();
    expect(a2).toHaveLength(2);

    // a store that has no mark for the branch yet, beside an answer with one
    const { store: s3, asks: a3, flush: f3 } = fixture();
    expect(s3.checkBranch("/q", "feat", [done])).toBe(true);
    await f3();
    expect(a3.map((a) => a.cwd)).toEqual(["/q"]);
    expect(s3.checkBranch("/q", "feat", [])).toBe(false);
  });

  it("reads projects with an open pull request every 30 s while focused", async () => {
    const { store, asks, flush } = fixture(true);
    store.start();
    store.watch(["/open", "/none"]);
    asks[0].resolve([mark(1, "x")]);
    asks[1].resolve([]);
    await flush();
    asks.length = 0;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(asks.map((a) => a.cwd)).toEqual(["/open"]);
    store.stop();
  });
});

describe("a machine that comes back", () => {
  it("has its watched projects read at once, their failures forgotten, and no other machine's", async () => {
    const { store, asks, flush } = fixture();
    const far = "nolm://srv/work/app";
    store.watch(["/here", far]);
    asks[0].resolve([]);
    asks[1].reject(new Error("lost the connection to srv"));
    await flush();
    expect(store.failuresOf(far)).toBe(1);
    asks.length = 0;
    void store.serverBack("srv");
    await flush();
    expect(asks.map((a) => a.cwd)).toEqual([far]);
    expect(store.failuresOf(far)).toBe(0);
    asks[0].resolve([mark(1, "feat")]);
    await flush();
    expect(store.markFor(far, "feat")?.number).toBe(1);
  });

  it("is a machine connected again after it was up; a first connection is not", () => {
    const seen: LinkHistory = new Map();
    const steps: [string | undefined, boolean][] = [
      ["connecting", false],
      ["connected", false],
      ["connected", false],
      ["disconnected", false],
      [undefined, false],
      ["connected", true],
      ["connected", false],
    ];
    for (const [status, back] of steps) expect(serversBack(seen, [{ id: "srv", status }]), String(status)).toEqual(back ? ["srv"] : []);
    // machines are judged one by one
    expect(
      serversBack(seen, [
        { id: "other", status: "connected" },
        { id: "srv", status: "off" },
      ]),
    ).toEqual([]);
    expect(
      serversBack(seen, [
        { id: "other", status: "connected" },
        { id: "srv", status: "connected" },
      ]),
    ).toEqual(["srv"]);
  });
});

describe("reads asked for in a burst", () => {
  it("reads each project once when the while ends, and a later ask again", () => {
    const pending: (() => void)[] = [];
    const reads: string[][] = [];
    const settled = new SettledReads((paths) => reads.push(paths), 2000, { set: (fn) => pending.push(fn) });
    settled.ask("/a");
    settled.ask("/b");
    settled.ask("/a");
    settled.ask("");
    expect(pending.length).toBe(1);
    expect(reads).toEqual([]);
    pending.shift()!();
    expect(reads).toEqual([["/a", "/b"]]);
    settled.ask("/a");
    expect(pending.length).toBe(1);
    pending.shift()!();
    expect(reads).toEqual([["/a", "/b"], ["/a"]]);
  });
});
