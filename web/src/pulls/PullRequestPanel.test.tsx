import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it, vi } from "vitest";

import { labelBorder, PullRequestPanel, readDescription, Reply } from "./PullRequestPanel";
import type { PrComment, PullRequest } from "./state";
import type { BranchPulls, PrActionKind } from "./usePullRequests";

const bridge = vi.hoisted(() => ({ calls: [] as { cmd: string; args: unknown }[] }));
vi.mock("../bridge", async (original) => ({
  ...(await original<typeof import("../bridge")>()),
  call: (cmd: string, args: unknown) => {
    bridge.calls.push({ cmd, args });
    return Promise.resolve({ body: `read ${bridge.calls.length}`, createdAt: "", labels: [], reviewers: [] });
  },
}));

const pr = (over: Partial<PullRequest> = {}): PullRequest => ({
  number: 7,
  url: "https://github.com/o/r/pull/7",
  title: "Fix it",
  author: "ann",
  state: "OPEN",
  isDraft: false,
  headRefName: "fix",
  baseRefName: "main",
  headRefExists: true,
  isCrossRepository: false,
  mergeable: "MERGEABLE",
  mergeStateStatus: "CLEAN",
  reviewDecision: null,
  checksState: "CLEAR",
  checks: [],
  comments: [],
  additions: 1,
  deletions: 2,
  changedFiles: 1,
  updatedAt: "2026-12-01T00:00:00Z",
  ...over,
});

const pulls = (p: PullRequest, kind: PrActionKind | null): BranchPulls => ({
  prs: [p],
  error: null,
  loading: false,
  running: kind ? { number: p.number, kind } : null,
  act: () => Promise.resolve(),
  refresh: () => {},
  refreshes: 0,
});

describe("the running action's button", () => {
  it.each<[string, PullRequest, PrActionKind, string]>([
    ["merge", pr(), "merge", "Merging…"],
    ["delete", pr({ state: "CLOSED" }), "delete", "Deleting…"],
    ["reopen", pr({ state: "CLOSED" }), "reopen", "Reopening…"],
    ["ready", pr({ isDraft: true }), "ready", "Marking ready…"],
  ])("%s shows a spinner before its word", (_, p, kind, word) => {
    const html = renderToStaticMarkup(<PullRequestPanel branch="fix" folder="/r" pulls={pulls(p, kind)} withDescription={false} />);
    expect(html).toContain(`<span class="pr-spinner" aria-hidden="true"></span> ${word}</button>`);
    expect(html.match(/pr-spinner/g)).toHaveLength(1);
  });
});

describe("a card's description read", () => {
  it("reads again after a refresh of the panel, though the update time is the same", async () => {
    bridge.calls.length = 0;
    const p = pr({ url: "https://github.com/o/r/pull/70", number: 70 });
    const seen = { current: 0 };
    expect((await readDescription("/r", p, 0, seen)).body).toBe("read 1");
    expect((await readDescription("/r", p, 0, seen)).body).toBe("read 1");
    expect((await readDescription("/r", p, 1, seen)).body).toBe("read 2");
    // another card mounted after the refresh uses the new read
    expect((await readDescription("/r", p, 1, { current: 1 })).body).toBe("read 2");
    expect(bridge.calls).toEqual([
      { cmd: "pr_detail", args: { cwd: "/r", number: 70 } },
      { cmd: "pr_detail", args: { cwd: "/r", number: 70 } },
    ]);
  });
});

describe("a review comment's body", () => {
  // Only the description drops its anchor definitions and HTML comments.
  it("is drawn as written", () => {
    const reply: PrComment = {
      id: "c1",
      url: "",
      kind: "comment",
      author: "bob",
      body: "See [top] <!-- note --> here\n\n[top]: #top",
      createdAt: "",
    };
    const html = renderToStaticMarkup(<Reply reply={reply} />);
    expect(html).toContain("&lt;!-- note --&gt;");
    expect(html).not.toContain("[top]");
  });
});

describe("a label's border colour", () => {
  it.each<[string, string, { borderColor: string } | undefined]>([
    ["as pr_detail sends it", "#d73a4a", { borderColor: "#d73a4a" }],
    ["bare hex", "A2EEEF", { borderColor: "#A2EEEF" }],
    ["not a colour", "#fff", undefined],
    ["empty", "", undefined],
  ])("%s", (_, color, style) => {
    expect(labelBorder(color)).toEqual(style);
  });
});
