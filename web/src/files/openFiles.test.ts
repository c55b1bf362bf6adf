import { describe, expect, it } from "vitest";
import { createOpenFiles, isMarkdownName, steppedFile, type FileBody, type OpenFile, type StoredFiles } from "./openFiles";
import { relativeTo, resolvePath } from "./session";

// A read_file stand-in whose answers the test releases in any order.
function harness(stored: StoredFiles = {}) {
  const pending: { path: string; resolve: (b: FileBody) => void; reject: (e: Error) => void }[] = [];
  let disk: StoredFiles = JSON.parse(JSON.stringify(stored));
  const files = createOpenFiles({
    read: (path) => new Promise<FileBody>((resolve, reject) => pending.push({ path, resolve, reject })),
    load: () => disk,
    save: (next) => {
      disk = JSON.parse(JSON.stringify(next));
    },
  });
  const answer = async (index: number, text: string) => {
    pending[index].resolve({ kind: "text", text });
    await Promise.resolve();
    await Promise.resolve();
  };
  return { files, pending, answer, disk: () => disk };
}

const paths = (h: ReturnType<typeof harness>, scope = "s1") => h.files.get(scope).files.map((f) => f.path);

describe("open files", () => {
  it("opening an open file moves to the line again, even the same line", () => {
    const h = harness();
    h.files.open("s1", "/r/a.ts", 40);
    h.files.open("s1", "/r/b.ts");
    const before = h.files.get("s1").files[0].reveal;
    h.files.open("s1", "/r/a.ts", 40);
    const a = h.files.get("s1").files[0];
    expect(a.line).toBe(40);
    expect(a.reveal).toBe(before + 1);
    expect(h.files.get("s1").active).toBe("/r/a.ts");
    expect(paths(h)).toEqual(["/r/a.ts", "/r/b.ts"]);
    // an open file is not read again by opening it
    expect(h.pending.map((p) => p.path)).toEqual(["/r/a.ts", "/r/b.ts"]);
  });

  it.each([
    // open, active, closed → active after
    { open: ["a", "b", "c"], active: "c", close: "c", after: "b" },
    { open: ["a", "b", "c"], active: "b", close: "b", after: "a" },
    { open: ["a", "b", "c"], active: "a", close: "a", after: "b" },
    { open: ["a", "b", "c"], active: "a", close: "c", after: "a" },
    { open: ["a"], active: "a", close: "a", after: null },
  ])("closing $close with $active active leaves $after active", ({ open, active, close, after }) => {
    const h = harness();
    for (const p of open) h.files.open("s1", p);
    h.files.activate("s1", active);
    h.files.close("s1", close);
    expect(h.files.get("s1").active).toBe(after);
    expect(paths(h)).toEqual(open.filter((p) => p !== close));
  });

  it("applies only the newest read and forgets a closed file's reads", async () => {
    const h = harness();
    h.files.open("s1", "/r/a.ts");
    h.files.refresh("s1");
    // the newer read answers first; the older one's late answer changes nothing
    await h.answer(1, "new");
    await h.answer(0, "old");
    expect(h.files.get("s1").files[0].state).toEqual({ kind: "ready", body: { kind: "text", text: "new" } });
    h.files.open("s1", "/r/b.ts");
    h.files.close("s1", "/r/b.ts");
    h.files.open("s1", "/r/b.ts");
    await h.answer(2, "from the closed one");
    expect(h.files.get("s1").files[1].state).toEqual({ kind: "loading" });
    await h.answer(3, "fresh");
    expect(h.files.get("s1").files[1].state).toEqual({ kind: "ready", body: { kind: "text", text: "fresh" } });
  });

  it("shows a failed read's message and reads a changed file again wherever it is open", async () => {
    const h = harness();
    h.files.open("s1", "/r/a.ts");
    h.files.open("s2", "/r/a.ts");
    h.pending[0].reject(new Error("File is too large to open here."));
    await Promise.resolve();
    await Promise.resolve();
    expect(h.files.get("s1").files[0].state).toEqual({ kind: "error", message: "File is too large to open here." });
    h.files.changed("/r/a.ts");
    expect(h.pending.map((p) => p.path)).toEqual(["/r/a.ts", "/r/a.ts", "/r/a.ts", "/r/a.ts"]);
  });

  it("stores each session's files and active one, never a picked view's, and restores them reloaded", async () => {
    const h = harness();
    h.files.open("s1", "/r/a.ts");
    h.files.open("s1", "/r/b.md");
    h.files.activate("s1", "/r/a.ts");
    h.files.open("pick:bot1", "/r/c.ts");
    expect(h.disk()).toEqual({ s1: { paths: ["/r/a.ts", "/r/b.md"], active: "/r/a.ts" } });

    const again = harness(h.disk());
    expect(again.files.restore("s1")).toBe(true);
    expect(again.files.get("s1")).toMatchObject({ active: "/r/a.ts" });
    expect(paths(again)).toEqual(["/r/a.ts", "/r/b.md"]);
    expect(again.pending.map((p) => p.path)).toEqual(["/r/a.ts", "/r/b.md"]);
    // once per window
    expect(again.files.restore("s1")).toBe(false);
    expect(again.files.restore("pick:bot1")).toBe(false);
  });

  it("drops a deleted session's scopes from memory and storage", () => {
    const h = harness({ s9: { paths: ["/x"], active: "/x" } });
    h.files.open("s1", "/r/a.ts");
    h.files.open("pick:b", "/r/a.ts");
    h.files.drop(["s1", "pick:b", "s9"]);
    expect(h.files.get("s1").files).toEqual([]);
    expect(h.files.get("pick:b").files).toEqual([]);
    expect(h.disk()).toEqual({});
  });

  it("ignores malformed stored entries", () => {
    const h = harness({ s1: { paths: ["/a", 3, "", "/a"] as unknown as string[], active: "/gone" }, s2: "x" as never });
    h.files.restore("s1");
    expect(paths(h)).toEqual(["/a"]);
    expect(h.files.get("s1").active).toBe("/a");
    expect(h.files.restore("s2")).toBe(false);
  });
});

describe("paths of a session's folder", () => {
  it.each([
    ["src/a.ts", "/r", "/r/src/a.ts"],
    ["./src/../b.ts", "/r/", "/r/b.ts"],
    ["/abs/x.ts", "/r", "/abs/x.ts"],
    ["../up.ts", "/r/sub", "/r/up.ts"],
    ["src/a.ts", "nolm://srv1/home/r", "nolm://srv1/home/r/src/a.ts"],
  ])("%s in %s is %s", (path, cwd, want) => {
    expect(resolvePath(path, cwd)).toBe(want);
  });

  it("relates paths to the folder, and none outside it", () => {
    expect(relativeTo("/r/src/a.ts", "/r")).toBe("src/a.ts");
    expect(relativeTo("/r", "/r/")).toBe("");
    expect(relativeTo("/rx/a.ts", "/r")).toBeNull();
  });
});

describe("stepping and Markdown names", () => {
  const open = (...ps: string[]): OpenFile[] => ps.map((path) => ({ path, line: null, reveal: 0, state: { kind: "loading" } }));

  it("steps to the neighbouring open file, passing over files shown as their own tabs", () => {
    const files = open("/r/a", "/r/b", "/r/c", "/r/d");
    const cases: { active: string | null; by: 1 | -1; tabbed: string[]; want: string | null }[] = [
      { active: "/r/a", by: 1, tabbed: [], want: "/r/b" },
      { active: "/r/a", by: -1, tabbed: [], want: "/r/d" },
      { active: "/r/a", by: 1, tabbed: ["/r/b"], want: "/r/c" },
      { active: "/r/d", by: 1, tabbed: ["/r/a", "/r/b"], want: "/r/c" },
      { active: "/r/c", by: -1, tabbed: ["/r/b", "/r/a"], want: "/r/d" },
      { active: "/r/a", by: 1, tabbed: ["/r/b", "/r/c", "/r/d"], want: null },
      { active: null, by: 1, tabbed: ["/r/a"], want: "/r/b" },
    ];
    for (const c of cases)
      expect(
        steppedFile(files, c.active, c.by, (p) => c.tabbed.includes(p)),
        JSON.stringify(c),
      ).toBe(c.want);
    expect(steppedFile(open("/r/a"), "/r/a", 1, () => false)).toBeNull();
  });

  it("takes a name ending exactly in .md or .markdown as Markdown", () => {
    const cases: [string, boolean][] = [
      ["/r/README.md", true],
      ["/r/notes.markdown", true],
      ["/r/README.MD", false],
      ["/r/notes.Markdown", false],
      ["/r/md", false],
      ["/r/a.mdx", false],
    ];
    for (const [path, want] of cases) expect(isMarkdownName(path), path).toBe(want);
  });
});
