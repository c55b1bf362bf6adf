import { describe, expect, it, vi } from "vitest";

import { NoticeStore, type Clock, type NoticeActions } from "./notices";
import { dialogText, lossText, noticeDetail, WorktreeCleanup, type CleanupDeps } from "./worktreeCleanup";

class FakeClock implements Clock {
  t = 0;
  private timers: { at: number; fn: () => void; id: number }[] = [];
  private ids = 0;
  now = () => this.t;
  setTimeout = (fn: () => void, ms: number) => {
    const id = ++this.ids;
    this.timers.push({ at: this.t + ms, fn, id });
    return id;
  };
  clearTimeout = (id: unknown) => {
    this.timers = this.timers.filter((x) => x.id !== id);
  };
  advance(ms: number) {
    const end = this.t + ms;
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at);
      const next = this.timers[0];
      if (!next || next.at > end) break;
      this.timers.shift();
      this.t = next.at;
      next.fn();
    }
    this.t = end;
  }
}

function setup() {
  const clock = new FakeClock();
  const store = new NoticeStore(clock);
  const actions: NoticeActions = {
    openSession: vi.fn(),
    deleteWorktree: vi.fn(async () => true),
    openPullRequest: vi.fn(),
    openDrafts: vi.fn(),
  };
  store.actions = actions;
  const keys = () => store.notices.map((n) => n.key);
  return { clock, store, actions, keys };
}

describe("notice list", () => {
  it("replaces a notice of the same session and kind and moves it to the end", () => {
    const { store, keys } = setup();
    store.add({ sessionId: "a", kind: "completed", label: "Done" });
    store.add({ sessionId: "b", kind: "completed", label: "Done" });
    expect(keys()).toEqual(["a:completed", "b:completed"]);
    store.add({ sessionId: "a", kind: "completed", label: "Done", subject: "again" });
    expect(keys()).toEqual(["b:completed", "a:completed"]);
    expect(store.notices[1].subject).toBe("again");
  });

  it.each([
    ["completed", 10_000],
    ["asking", 15_000],
    ["worktree", 15_000],
    ["pr", 10_000],
    ["worktree-failed", 15_000],
    ["issue-failed", 15_000],
    ["draft-saved", 4_000],
  ] as const)("times out a %s notice after %i ms", (kind, ms) => {
    const { store, clock } = setup();
    store.add({ sessionId: "s", kind, label: "x" });
    clock.advance(ms - 1);
    expect(store.notices).toHaveLength(1);
    clock.advance(1);
    expect(store.notices).toHaveLength(0);
  });

  it("keeps a hovered notice beyond its lifetime and counts only the unhovered time", () => {
    const { store, clock } = setup();
    store.add({ sessionId: "s", kind: "completed", label: "Done" });
    clock.advance(4_000);
    store.pause("s:completed");
    clock.advance(60_000);
    expect(store.notices).toHaveLength(1);
    store.resume("s:completed");
    clock.advance(5_999);
    expect(store.notices).toHaveLength(1);
    clock.advance(1);
    expect(store.notices).toHaveLength(0);
  });

  it("runs each kind’s button and removes the notice", () => {
    const { store, actions } = setup();
    store.add({ sessionId: "a", kind: "completed", label: "Done" });
    store.add({ sessionId: "b", kind: "pr", label: "PR" });
    store.add({ sessionId: "c", kind: "draft-saved", label: "Saved" });
    store.add({ sessionId: "d", kind: "issue-failed", label: "x" });
    store.takeNext();
    store.take("b:pr");
    store.take("c:draft-saved");
    store.take("d:issue-failed");
    expect(actions.openSession).toHaveBeenCalledWith("a");
    expect(actions.openPullRequest).toHaveBeenCalledWith("b");
    expect(actions.openDrafts).toHaveBeenCalledOnce();
    expect(store.notices).toHaveLength(0);
  });

  it('shows "Deleted" for 800 ms after a worktree is deleted from its notice', async () => {
    const { store, clock, actions } = setup();
    let finish: (ok: boolean) => void = () => {};
    actions.deleteWorktree = vi.fn(() => new Promise<boolean>((r) => (finish = r)));
    store.add({ sessionId: "a", kind: "worktree", label: "Delete worktree?" });
    store.add({ sessionId: "b", kind: "completed", label: "Done" });
    store.deleteNext();
    expect(store.buttonLabel(store.notices[0])).toBe("Delete");
    expect(store.next()?.key).toBe("b:completed");
    clock.advance(20_000); // no lifetime while the deletion runs
    expect(store.notices.map((n) => n.key)).toEqual(["a:worktree"]);
    finish(true);
    await Promise.resolve();
    await Promise.resolve();
    expect(store.buttonLabel(store.notices[0])).toBe("Deleted");
    clock.advance(799);
    expect(store.notices).toHaveLength(1);
    clock.advance(1);
    expect(store.notices).toHaveLength(0);
  });

  it("drops a session’s notices by kind when it is opened and all when it is deleted", () => {
    const { store, keys } = setup();
    for (const kind of ["completed", "asking", "worktree", "worktree-failed", "pr"] as const) {
      store.add({ sessionId: "a", kind, label: kind });
    }
    store.add({ sessionId: "b", kind: "completed", label: "Done" });
    store.dropForSession("a", ["completed", "asking", "worktree", "worktree-failed"]);
    expect(keys()).toEqual(["a:pr", "b:completed"]);
    store.dropForSession("a");
    expect(keys()).toEqual(["b:completed"]);
  });
});

describe("worktree texts", () => {
  it.each([
    [1, 2, "1 uncommitted file and 2 commits on no other branch"],
    [3, 0, "3 uncommitted files"],
    [0, 1, "1 commit on no other branch"],
    [0, 0, ""],
  ])("loss of %i files and %i commits", (changedFiles, unpushedCommits, text) => {
    expect(lossText({ changedFiles, unpushedCommits })).toBe(text);
  });

  it("words the notice detail and the dialog", () => {
    expect(noticeDetail(lossText({ changedFiles: 1, unpushedCommits: 2 }))).toBe(
      "1 uncommitted file and 2 commits on no other branch would go with it. The chat stays either way.",
    );
    expect(noticeDetail("")).toBe("Nothing unsaved is in it, and the chat stays either way.");
    expect(dialogText("wt-1", "1 uncommitted file")).toEqual({
      title: "Delete this worktree?",
      body: "1 uncommitted file will be deleted with wt-1 and its branch. The task and everything it said stay.",
      keep: "Keep it",
      confirm: "Delete anyway",
    });
    expect(dialogText("wt-1", "").body).toBe("Deletes wt-1 and its branch. Nothing unsaved is in it. The task and everything it said stay.");
    expect(dialogText("wt-1", "").confirm).toBe("Delete worktree");
  });
});

describe("worktree clean-up", () => {
  function cleanup(answers: Record<string, (args: Record<string, unknown>) => unknown>, over: Partial<CleanupDeps> = {}) {
    const { store } = setup();
    const calls: string[] = [];
    const deps: CleanupDeps = {
      call: async <T>(cmd: string, args: Record<string, unknown>) => {
        calls.push(cmd);
        return (await answers[cmd](args)) as T;
      },
      notices: store,
      mayAnnounce: () => true,
      titleOf: () => "My task",
      applyRemoved: vi.fn(),
      askDialog: vi.fn(async () => true),
      ...over,
    };
    return { flow: new WorktreeCleanup(deps), deps, calls, store };
  }
  const exists = { exists: true, changedFiles: 1, unpushedCommits: 2 };

  it("asks with a notice after a settle and removes on Delete", async () => {
    const { flow, calls, store, deps } = cleanup({
      worktree_disposition: () => exists,
      remove_session_worktree: () => ({ sessionId: "s" }),
    });
    await flow.start("s", "notice", "wt");
    expect(store.notices[0]).toMatchObject({
      kind: "worktree",
      label: "Delete worktree?",
      subject: "My task",
      detail: "1 uncommitted file and 2 commits on no other branch would go with it. The chat stays either way.",
    });
    expect(await flow.remove("s")).toBe(true);
    expect(calls).toEqual(["worktree_disposition", "remove_session_worktree"]);
    expect(deps.applyRemoved).toHaveBeenCalledWith({ sessionId: "s" }, "s");
  });

  it("removes a worktree that is already gone at once, silent in notice mode", async () => {
    const said = [vi.spyOn(console, "warn"), vi.spyOn(console, "error"), vi.spyOn(console, "log")];
    const { flow, calls, store } = cleanup({
      worktree_disposition: () => ({ exists: false, changedFiles: 0, unpushedCommits: 0 }),
      remove_session_worktree: () => {
        throw new Error("git failed");
      },
    });
    await flow.start("s", "notice", "wt");
    expect(calls).toEqual(["worktree_disposition", "remove_session_worktree"]);
    expect(store.notices).toHaveLength(0);
    for (const spy of said) expect(spy).not.toHaveBeenCalled();
    await flow.start("s", "dialog", "wt");
    expect(store.notices[0]).toMatchObject({ kind: "worktree-failed", label: "Worktree cleanup failed", detail: "git failed" });
  });

  it("stops silently when the disposition fails, and asks nothing of a session that may not be announced", async () => {
    const said = [vi.spyOn(console, "warn"), vi.spyOn(console, "error"), vi.spyOn(console, "log")];
    const failing = cleanup({ worktree_disposition: () => Promise.reject("no such session") });
    await failing.flow.start("s", "notice", "wt");
    expect(failing.calls).toEqual(["worktree_disposition"]);
    expect(failing.store.notices).toHaveLength(0);
    for (const spy of said) expect(spy).not.toHaveBeenCalled();
    const quiet = cleanup({ worktree_disposition: () => exists }, { mayAnnounce: () => false });
    await quiet.flow.start("s", "notice", "wt");
    expect(quiet.store.notices).toHaveLength(0);
  });

  it("never runs two removals of one session at once", async () => {
    let release: () => void = () => {};
    const { flow, calls } = cleanup({
      remove_session_worktree: () => new Promise((r) => (release = () => r({ sessionId: "s" }))),
    });
    const one = flow.remove("s");
    const two = flow.remove("s");
    release();
    expect(await Promise.all([one, two])).toEqual([true, true]);
    expect(calls).toEqual(["remove_session_worktree"]);
    const again = flow.remove("s");
    release();
    await again;
    expect(calls).toHaveLength(2);
  });

  it("runs the dialog flow: kept leaves the worktree, confirmed removes it", async () => {
    const answers = { worktree_disposition: () => exists, remove_session_worktree: () => null };
    const kept = cleanup(answers, { askDialog: vi.fn(async () => false) });
    await kept.flow.start("s", "dialog", "wt-9");
    expect(kept.deps.askDialog).toHaveBeenCalledWith(expect.objectContaining({ confirm: "Delete anyway" }));
    expect(kept.calls).toEqual(["worktree_disposition"]);
    const done = cleanup(answers);
    await done.flow.start("s", "dialog", "wt-9");
    expect(done.calls).toEqual(["worktree_disposition", "remove_session_worktree"]);
  });
});
