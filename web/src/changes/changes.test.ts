import { describe, expect, it } from "vitest";
import {
  appendPage,
  BUSY_GAP_MS,
  clickCommit,
  LimitedCache,
  NO_CHOICES,
  pickFile,
  pictureAddress,
  refreshDelay,
  refreshedList,
  SETTLE_MS,
  unreadableNote,
  versionsSize,
  type Commit,
  type FileVersions,
} from "./changes";
import { splitRows, unifiedRows } from "./diffRows";
import { DEFAULT_OUTSIDE_HOSTS } from "../frame/addresses";

const commit = (sha: string): Commit => ({ sha, parent: null, subject: sha, body: "", author: "A", authorEmail: "a@x", authoredAt: "2026-01-01T00:00:00Z" });
const versions = (chars: number): FileVersions => ({ oldText: "x".repeat(chars), newText: "", unreadable: null });

describe("caches", () => {
  it("keeps at most the newest entries by count", () => {
    const c = new LimitedCache<number>(12);
    for (let i = 0; i < 13; i++) c.set(`k${i}`, i);
    expect(c.length).toBe(12);
    expect(c.has("k0")).toBe(false);
    expect(c.get("k12")).toBe(12);
  });
  it("a value set again counts as new", () => {
    const c = new LimitedCache<number>(2);
    c.set("a", 1);
    c.set("b", 2);
    c.set("a", 3);
    c.set("c", 4);
    expect([c.has("a"), c.has("b"), c.has("c")]).toEqual([true, false, true]);
  });
  it("drops the oldest texts past the byte budget but keeps a lone entry", () => {
    const c = new LimitedCache<FileVersions>(Infinity, 100, versionsSize);
    c.set("a", versions(40));
    c.set("b", versions(40));
    expect(c.bytes).toBe(82);
    c.set("c", versions(40));
    expect([c.has("a"), c.has("b"), c.has("c")]).toEqual([false, true, true]);
    c.set("huge", versions(500));
    expect(c.length).toBe(1);
    expect(c.get("huge")).toBeDefined();
  });
});

describe("working-tree refresh timing", () => {
  it.each([
    ["idle", 10_000, 0, false, SETTLE_MS],
    ["busy, never read", 10_000, null, true, SETTLE_MS],
    ["busy, read 2 s ago", 10_000, 8_000, true, BUSY_GAP_MS - 2_000],
    ["busy, read long ago", 100_000, 0, true, SETTLE_MS],
  ] as const)("%s", (_n, now, last, busy, want) => {
    expect(refreshDelay(now, last, busy)).toBe(want);
  });
});

describe("commit pages", () => {
  it("a later page drops commits already listed", () => {
    expect(appendPage([commit("a"), commit("b")], [commit("b"), commit("c")]).map((c) => c.sha)).toEqual(["a", "b", "c"]);
  });
  it("a refresh replaces the list only when empty or its first commit moved", () => {
    const list = [commit("a"), commit("b"), commit("c")];
    expect(refreshedList(list, [commit("a"), commit("b")])).toBe(list);
    expect(refreshedList(list, [commit("n"), commit("a")]).map((c) => c.sha)).toEqual(["n", "a"]);
    expect(refreshedList([], [commit("a")]).map((c) => c.sha)).toEqual(["a"]);
  });
});

describe("author pictures", () => {
  const hosts = { githubAvatars: "http://127.0.0.1:9/gh", gravatar: "http://127.0.0.1:9/gr", authorPictures: true };
  it("a GitHub no-reply address gives the avatar by id", async () => {
    expect(await pictureAddress("12345+octo@users.noreply.github.com", hosts)).toBe("http://127.0.0.1:9/gh/u/12345?s=48");
  });
  it("any other address gives the hash of the trimmed lower-cased e-mail, never the e-mail", async () => {
    const a = await pictureAddress("  Someone@Example.COM ", hosts);
    expect(a).toBe(await pictureAddress("someone@example.com", hosts));
    expect(a).toMatch(/^http:\/\/127\.0\.0\.1:9\/gr\/avatar\/[0-9a-f]{64}\?s=48&d=404$/);
    expect(a).not.toContain("example");
    expect(await pictureAddress("", hosts)).toBeNull();
  });
  it("asks no picture host unless the build names them: the initial shows", async () => {
    for (const email of ["12345+octo@users.noreply.github.com", "someone@example.com"]) {
      expect(await pictureAddress(email, { ...DEFAULT_OUTSIDE_HOSTS })).toBeNull();
    }
  });
});

describe("diff rows", () => {
  it("marks removed and added lines and numbers them per side", () => {
    const rows = unifiedRows("a\nb\nc\n", "a\nB\nc\nd\n");
    expect(rows.map((r) => r.kind)).toEqual(["same", "del", "add", "same", "add"]);
    const split = splitRows(rows);
    expect(split[1]).toMatchObject({ old: { text: "b", changed: true }, new: { text: "B", changed: true } });
    expect(split[3]).toMatchObject({ old: undefined, new: { text: "d", index: 3 } });
  });
  it("folds unchanged stretches far from changes into one gap", () => {
    const old = Array.from({ length: 20 }, (_, i) => `l${i}`).join("\n") + "\n";
    const rows = unifiedRows(old, old.replace("l10\n", "ten\n"));
    expect(rows.map((r) => r.kind)).toEqual(["gap", "same", "same", "same", "del", "add", "same", "same", "same", "gap"]);
  });
  it("an added file is all additions; equal texts show every line", () => {
    expect(unifiedRows(null, "x\ny").map((r) => r.kind)).toEqual(["add", "add"]);
    expect(unifiedRows("x\n", "x\n").map((r) => r.kind)).toEqual(["same"]);
  });
  it.each([
    ["binary", "Not UTF-8 text — no diff to show."],
    ["too_large", "File is too large to diff here."],
  ])("the note for %s", (reason, text) => expect(unreadableNote(reason)).toBe(text));
});

describe("a large change", () => {
  it("wholly different texts come back quickly as one removal and one addition", () => {
    const old = Array.from({ length: 5000 }, (_, i) => `export const old${i} = ${i};`);
    const fresh = Array.from({ length: 5000 }, (_, i) => `export const fresh${i} = "${i}";`);
    const t = performance.now();
    const rows = unifiedRows(["same", ...old, "end"].join("\n") + "\n", ["same", ...fresh, "end"].join("\n") + "\n");
    // the line diff gives up after 250 ms; a loaded machine gets four times that
    expect(performance.now() - t).toBeLessThan(1000 + 250 * 4);
    expect(rows.filter((r) => r.kind === "del")).toHaveLength(5000);
    expect(rows.filter((r) => r.kind === "add")).toHaveLength(5000);
    expect(rows[0]).toMatchObject({ kind: "same", new: { text: "same" } });
    expect(rows.at(-1)).toMatchObject({ kind: "same", new: { text: "end" } });
  });
});

describe("each tab's chosen file", () => {
  const chosen = pickFile(pickFile(pickFile(NO_CHOICES, "uncommitted", "u.txt"), "branch", "b.txt"), "history", "h.txt");
  it("opening and closing History's commits keeps History's file", () => {
    const opened = clickCommit(chosen, "history", "c1");
    expect(opened.historySha).toBe("c1");
    const other = clickCommit(opened, "history", "c2");
    expect(other.historySha).toBe("c2");
    const closed = clickCommit(other, "history", "c2");
    expect(closed.historySha).toBeNull();
    for (const c of [opened, other, closed]) expect(c.chosen).toEqual(chosen.chosen);
  });
  it("selecting a Branch commit forgets Branch's file only, and a second click keeps it selected", () => {
    const picked = clickCommit(chosen, "branch", "c1");
    expect(picked.branchSha).toBe("c1");
    expect(picked.chosen).toEqual({ uncommitted: "u.txt", branch: null, history: "h.txt" });
    expect(clickCommit(pickFile(picked, "branch", "b.txt"), "branch", "c1").branchSha).toBe("c1");
  });
});
