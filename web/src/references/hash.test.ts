import { describe, expect, it } from "vitest";
import { emptyText, filterPrs, hashToken, issueRefs, pickIssue, priorityMark, taggedSet, trackerInUse } from "./hash";
import { IssueSearch, QUERY_WAIT_MS, type CachedList } from "./search";

function at(s: string): [string, number] {
  return [s.replace("|", ""), s.indexOf("|")];
}

describe("issue references in a message", () => {
  it("finds GitHub and Linear identifiers after the allowed characters", () => {
    const text = '#acme/app#3 fix, (#ENG-12) "#ops-7 and a#ENG-9 and #nope';
    expect(issueRefs(text).map((r) => r.id)).toEqual(["acme/app#3", "ENG-12", "ops-7"]);
  });

  it("tags what the message references, not the token being typed", () => {
    const [text, caret] = at("#ENG-1 Login and #eng-1|");
    const token = hashToken(text, caret)!;
    expect([...taggedSet(text, token)]).toEqual(["eng-1"]);
    expect([...taggedSet("#ENG-2|", hashToken("#ENG-2", 6))]).toEqual([]);
  });

  it("writes the reference with its title, and a second pick removes the tag", () => {
    const titles = new Map<string, string>();
    let [text, caret] = at("fix #lo|");
    let edit = pickIssue(text, hashToken(text, caret)!, "ENG-1", "Login fails", titles);
    expect(edit.text).toBe("fix #ENG-1 Login fails ");
    expect(edit.caret).toBe(edit.text.length);
    text = edit.text + "then #log";
    edit = pickIssue(text, hashToken(text, text.length)!, "ENG-1", "Login fails", titles);
    expect(edit.text).toBe("fix then");
    // A pick before text that already starts with a space adds none.
    [text, caret] = at("(#1| ok");
    edit = pickIssue(text, hashToken(text, caret)!, "acme/app#12", "", titles);
    expect(edit).toEqual({ text: "(#acme/app#12 ok", caret: "(#acme/app#12 ".length });
  });
});

describe("pull requests and empty texts", () => {
  const prs = [
    { number: 12, url: "https://github.com/acme/app/pull/12", headRefName: "fix-login", listing: { title: "Fix login", updatedAt: "2026-12-01T00:00:00Z" } },
    { number: 30, url: "https://github.com/acme/app/pull/30", headRefName: "docs", listing: { title: "Docs", updatedAt: "2026-12-05T00:00:00Z" } },
    { number: 31, url: "https://example.com/x", listing: { title: "No repo" } },
    { number: 13, url: "https://github.com/acme/app/pull/13", state: "MERGED", listing: { title: "Old" } },
  ];

  it("lists open ones newest first and filters by number, title or branch", () => {
    expect(filterPrs(prs, "").map((p) => p.identifier)).toEqual(["acme/app#30", "acme/app#12"]);
    expect(filterPrs(prs, "1").map((p) => p.number)).toEqual([12]);
    expect(filterPrs(prs, "LOGIN").map((p) => p.number)).toEqual([12]);
    expect(filterPrs(prs, "doc").map((p) => p.number)).toEqual([30]);
  });

  it.each([
    [{ kind: "prs", tracker: "linear", botChat: true, repo: null, query: "" }, "No attached project is on GitHub."],
    [{ kind: "issues", tracker: "linear", botChat: true, repo: null, query: "" }, "Nothing assigned to you."],
    [{ kind: "prs", tracker: "linear", botChat: false, repo: null, query: "", prError: "other" }, "No GitHub repository here."],
    [{ kind: "prs", tracker: "linear", botChat: false, repo: "a/b", query: "", prError: "no_cli" }, "Install the GitHub CLI to list pull requests."],
    [{ kind: "prs", tracker: "linear", botChat: false, repo: "a/b", query: "", prError: "not_authenticated" }, "Run `gh auth login` to list pull requests."],
    [{ kind: "prs", tracker: "linear", botChat: false, repo: "a/b", query: "", prError: "other" }, "Couldn't read pull requests."],
    [{ kind: "prs", tracker: "linear", botChat: false, repo: "a/b", query: "x" }, "No pull request matches that."],
    [{ kind: "prs", tracker: "linear", botChat: false, repo: "a/b", query: "" }, "No open pull requests in this repository."],
    [{ kind: "issues", tracker: "github", botChat: false, repo: null, query: "x" }, "No GitHub repository here."],
    [{ kind: "issues", tracker: "linear", botChat: false, repo: null, query: "x" }, "No issue matches that."],
    [{ kind: "issues", tracker: "github", botChat: false, repo: "a/b", query: "" }, "No open issues in this repository."],
  ] as const)("empty text %#", (input, text) => {
    expect(emptyText(input)).toBe(text);
  });

  it("uses the stored tracker only when it is connected", () => {
    expect(trackerInUse("linear", true, true)).toBe("linear");
    expect(trackerInUse("github", false, false)).toBe("github");
    expect(trackerInUse("linear", false, true)).toBe("github");
    expect(trackerInUse("github", true, false)).toBe("linear");
  });
});

describe("issue search", () => {
  function rig() {
    let now = 0;
    const timers: { fn: () => void; at: number; id: number }[] = [];
    let nextId = 1;
    const calls: Record<string, unknown>[] = [];
    const answers: ((v: unknown) => void)[] = [];
    const logs: string[] = [];
    const states: { rows: unknown[]; loading: boolean }[] = [];
    const search = new IssueSearch(
      {
        call: (_cmd, args) => {
          calls.push(args);
          return new Promise((resolve) => answers.push(resolve));
        },
        now: () => now,
        setTimeout: (fn, ms) => {
          const id = nextId++;
          timers.push({ fn, at: now + ms, id });
          return id;
        },
        clearTimeout: (id) => {
          const i = timers.findIndex((t) => t.id === id);
          if (i >= 0) timers.splice(i, 1);
        },
        log: (t) => logs.push(t),
        cache: new Map<string, CachedList>(),
      },
      (s) => states.push(s),
    );
    const advance = (ms: number) => {
      now += ms;
      for (const t of [...timers].filter((t) => t.at <= now)) {
        timers.splice(timers.indexOf(t), 1);
        t.fn();
      }
    };
    return { search, calls, answers, logs, states, advance };
  }

  it("asks at once, then once 200 ms after the last keystroke", async () => {
    const r = rig();
    r.search.update("linear", "", null);
    expect(r.calls.length).toBe(1);
    expect(r.calls[0]).toEqual({
      query: { tracker: "linear", text: null, scope: "assigned", teamId: null, projectId: null, label: null, issueType: null, settled: false },
      limit: 100,
    });
    for (const q of ["1", "12", "123"]) {
      r.search.update("linear", q, null);
      r.advance(100);
    }
    expect(r.calls.length).toBe(1);
    r.advance(QUERY_WAIT_MS);
    expect(r.calls.length).toBe(2);
    expect((r.calls[1].query as { text: string }).text).toBe("123");
  });

  it("uses only the newest answer and a fresh cache without asking", async () => {
    const r = rig();
    r.search.update("github", "", "acme/app");
    r.search.update("github", "x", "acme/app");
    r.advance(QUERY_WAIT_MS);
    r.answers[1]([{ identifier: "acme/app#2", title: "x two" }]);
    await Promise.resolve();
    r.answers[0]([{ identifier: "acme/app#1", title: "old" }]);
    await new Promise((res) => setTimeout(res, 0));
    expect(r.search.state.rows.map((x) => x.identifier)).toEqual(["acme/app#2"]);
    r.search.update("github", "", "acme/app");
    expect(r.search.state.rows.map((x) => x.identifier)).toEqual(["acme/app#1"]);
    r.advance(QUERY_WAIT_MS);
    expect(r.calls.length).toBe(2);
  });

  it("logs a failure and keeps the list; GitHub without a repository lists nothing", async () => {
    const r = rig();
    r.search.update("github", "", null);
    expect(r.calls.length).toBe(0);
    expect(r.search.state).toEqual({ rows: [], loading: false });
    const failing = new IssueSearch(
      {
        call: () => Promise.reject(new Error("issues are not available in this build yet.")),
        now: () => 0,
        setTimeout: () => 0,
        clearTimeout: () => {},
        log: (t) => r.logs.push(t),
        cache: new Map(),
      },
      () => {},
    );
    failing.update("linear", "", null);
    await new Promise((res) => setTimeout(res, 0));
    expect(r.logs[0]).toMatch(/^\[issue search\]/);
    expect(failing.state).toEqual({ rows: [], loading: false });
  });
});

describe("priorityMark", () => {
  it("reads the record's priority names, not Linear's numbers", () => {
    const cases: [unknown, { level: number; label: string } | null][] = [
      ["urgent", { level: 1, label: "Urgent" }],
      ["high", { level: 2, label: "High" }],
      ["medium", { level: 3, label: "Medium" }],
      ["low", { level: 4, label: "Low" }],
      ["none", null],
      [null, null],
      [undefined, null],
      ["toString", null],
      [2, null],
    ];
    for (const [priority, mark] of cases) expect(priorityMark(priority as string)).toEqual(mark);
  });
});
