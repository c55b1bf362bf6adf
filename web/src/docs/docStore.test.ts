import { describe, expect, it } from "vitest";
import { applyRead, createDocStore, unsaved, type DocBody } from "./docStore";

const ready = (base: string, draft = base, stale = false): DocBody => ({ kind: "ready", base, draft, stale, saving: false, saveError: null });

describe("a read of the file on disk", () => {
  it.each([
    // before, text read → after
    { case: "no edits take the new text", before: ready("a"), text: "b", after: ready("b") },
    { case: "edits become stale and stay", before: ready("a", "mine"), text: "b", after: ready("a", "mine", true) },
    { case: "the base again clears stale", before: ready("a", "mine", true), text: "a", after: ready("a", "mine") },
    { case: "a draft equal to the disk is not stale", before: ready("a", "b", true), text: "b", after: ready("b") },
    { case: "a first read is the base and the draft", before: { kind: "loading" }, text: "t", after: ready("t") },
    { case: "an error document reads afresh", before: { kind: "error", message: "x" }, text: "t", after: ready("t") },
  ] as { case: string; before: DocBody; text: string; after: DocBody }[])("$case", ({ before, text, after }) => {
    expect(applyRead(before, text)).toEqual(after);
  });
});

// A disk of one file and a save that answers as the server does.
function harness(initial = "v1") {
  let disk = initial;
  const sent: { text: string; expect: string | null }[] = [];
  let failRead: string | null = null;
  let failSave: string | null = null;
  let hold: Promise<void> | null = null;
  const store = createDocStore({
    read: async () => {
      if (failRead) throw new Error(failRead);
      return disk;
    },
    save: async (_path, text, expect) => {
      sent.push({ text, expect });
      if (hold) await hold;
      if (failSave) throw new Error(failSave);
      if (expect !== null && expect !== disk) return "stale";
      disk = text;
      return "saved";
    },
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return {
    store,
    sent,
    settle,
    rewrite: (t: string) => (disk = t),
    disk: () => disk,
    failRead: (m: string | null) => (failRead = m),
    failSave: (m: string | null) => (failSave = m),
    hold: (p: Promise<void> | null) => (hold = p),
  };
}

const body = (h: ReturnType<typeof harness>, scope = "s", path = "/r/a.md") => h.store.find(scope, path)!.body;

// "/r/a.md" read, edited to `draft` and being saved, its save held until released.
async function heldSave(h: ReturnType<typeof harness>, draft: string) {
  h.store.open("s", "/r/a.md");
  await h.settle();
  h.store.setDraft("s", "/r/a.md", draft);
  let release!: () => void;
  h.hold(new Promise<void>((r) => (release = r)));
  return { saving: h.store.save("s", "/r/a.md"), release };
}

describe("documents", () => {
  it("saves the draft against its base and refuses once the agent rewrote the file", async () => {
    const h = harness();
    h.store.open("s", "/r/a.md");
    await h.settle();
    h.store.setDraft("s", "/r/a.md", "mine");
    expect(unsaved(h.store.find("s", "/r/a.md"))).toBe(true);
    expect(await h.store.save("s", "/r/a.md")).toBe("saved");
    expect(h.disk()).toBe("mine");
    expect(body(h)).toEqual(ready("mine"));

    // the agent rewrites the file under a new edit
    h.store.setDraft("s", "/r/a.md", "mine 2");
    h.rewrite("agent");
    expect(await h.store.save("s", "/r/a.md")).toBe("stale");
    expect(body(h)).toMatchObject({ stale: true, draft: "mine 2", base: "mine" });
    expect(h.disk()).toBe("agent");
    // stale now: nothing is sent until forced
    const count = h.sent.length;
    expect(await h.store.save("s", "/r/a.md")).toBe("stale");
    expect(h.sent.length).toBe(count);
    expect(await h.store.save("s", "/r/a.md", true)).toBe("saved");
    expect(h.sent[h.sent.length - 1]).toEqual({ text: "mine 2", expect: null });
    expect(h.disk()).toBe("mine 2");
    expect(body(h)).toEqual(ready("mine 2"));
  });

  it("discarding reads the file and drops the edits and the stale mark", async () => {
    const h = harness();
    h.store.open("s", "/r/a.md");
    await h.settle();
    h.store.setDraft("s", "/r/a.md", "mine");
    h.rewrite("agent");
    await h.store.reload("s", "/r/a.md");
    expect(body(h)).toMatchObject({ stale: true, draft: "mine" });
    await h.store.discard("s", "/r/a.md");
    expect(body(h)).toEqual(ready("agent"));
  });

  it("keeps the draft and shows the error when a read or a save fails", async () => {
    const h = harness();
    h.store.open("s", "/r/a.md");
    await h.settle();
    h.store.setDraft("s", "/r/a.md", "mine");
    h.failRead("no such file");
    await h.store.reload("s", "/r/a.md");
    expect(body(h)).toMatchObject({ draft: "mine", saveError: "no such file" });
    h.failSave("disk full");
    expect(await h.store.save("s", "/r/a.md")).toBe("failed");
    expect(body(h)).toMatchObject({ draft: "mine", base: "v1", saving: false, saveError: "disk full" });
    // a document that never read becomes an error
    h.store.open("s", "/r/b.md");
    await h.settle();
    expect(h.store.find("s", "/r/b.md")!.body).toEqual({ kind: "error", message: "no such file" });
  });

  it("does not save twice at once nor read a document while it saves", async () => {
    const h = harness();
    const { saving: first, release } = await heldSave(h, "mine");
    expect(await h.store.save("s", "/r/a.md")).toBe("skipped");
    h.rewrite("agent");
    await h.store.reload("s", "/r/a.md");
    expect(body(h)).toMatchObject({ saving: true, stale: false });
    // typing while the save runs keeps the newer draft unsaved
    h.store.setDraft("s", "/r/a.md", "mine, more");
    release();
    h.hold(null);
    expect(await first).toBe("stale");
    expect(body(h)).toMatchObject({ stale: true, draft: "mine, more" });
  });

  it("ignores the answer of a read that a newer one overtook, and of a closed document", async () => {
    const answers: ((t: string) => void)[] = [];
    const store = createDocStore({ read: () => new Promise<string>((r) => answers.push(r)), save: async () => "saved" });
    store.open("s", "/a.md");
    store.feed("s", "/a.md", "fed");
    answers[0]("late");
    await new Promise((r) => setTimeout(r, 0));
    expect(store.find("s", "/a.md")!.body).toMatchObject({ base: "fed" });
    store.open("s", "/b.md");
    store.close("s", "/b.md");
    store.open("s", "/b.md");
    answers[1]("closed one");
    await new Promise((r) => setTimeout(r, 0));
    expect(store.find("s", "/b.md")!.body).toEqual({ kind: "loading" });
  });

  it("keeps nothing of a save whose document was closed and opened again meanwhile", async () => {
    const h = harness();
    const { saving, release } = await heldSave(h, "mine");
    h.store.close("s", "/r/a.md");
    h.hold(null);
    h.store.open("s", "/r/a.md");
    await h.settle();
    h.store.setDraft("s", "/r/a.md", "new draft");
    release();
    expect(await saving).toBe("saved");
    expect(body(h)).toEqual(ready("v1", "new draft"));
  });

  it("closing gives way to the right neighbour, else the left", () => {
    const store = createDocStore({ read: () => new Promise(() => {}), save: async () => "saved" });
    for (const p of ["a", "b", "c"]) store.open("s", p);
    store.activate("s", "b");
    store.close("s", "b");
    expect(store.get("s").active).toBe("c");
    store.close("s", "c");
    expect(store.get("s").active).toBe("a");
  });
});
