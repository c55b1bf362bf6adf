import { describe, expect, it } from "vitest";
import {
  badgeOf,
  BADGE_LABELS,
  prTooltip,
  checksSummary,
  cleanBody,
  firstProseLine,
  ghError,
  ghErrorText,
  markOutOfDate,
  mergeClass,
  mergeLine,
  mostRelevant,
  repoSlug,
  retryDelay,
  sessionBranch,
  stateIcon,
  type GhError,
  type PrCheck,
  type PrMark,
  type PullRequest,
} from "./state";
import { BridgeError } from "../bridge/errors";

const mark = (over: Partial<PrMark> = {}): PrMark => ({
  number: 7,
  url: "https://github.com/Owner/Repo/pull/7",
  headRefName: "feat",
  isDraft: false,
  state: "OPEN",
  checksState: "CLEAR",
  mergeable: "MERGEABLE",
  mergeStateStatus: "CLEAN",
  reviewDecision: null,
  ...over,
});
const check = (state: PrCheck["state"]): PrCheck => ({ name: state, state });
const pr = (over: Partial<PullRequest> = {}): PullRequest => ({
  ...mark(),
  title: "t",
  author: "a",
  baseRefName: "main",
  headRefExists: true,
  isCrossRepository: false,
  checks: [],
  comments: [],
  additions: 0,
  deletions: 0,
  changedFiles: 0,
  updatedAt: "2026-01-01T00:00:00Z",
  ...over,
});

describe("merge class and badge", () => {
  it.each([
    ["merged", { state: "MERGED" }, "merged", "Merged"],
    ["closed", { state: "CLOSED" }, "closed", "Closed"],
    ["a conflicting draft is a conflict", { mergeable: "CONFLICTING", isDraft: true }, "conflict", "Conflicts"],
    ["dirty", { mergeStateStatus: "DIRTY" }, "conflict", "Conflicts"],
    ["draft", { isDraft: true }, "draft", "Draft"],
    ["mergeability unknown", { mergeable: "UNKNOWN" }, "unknown", "Checking…"],
    ["no merge state", { mergeStateStatus: null }, "unknown", "Checking…"],
    ["behind", { mergeStateStatus: "BEHIND" }, "behind", "Behind base"],
    ["blocked", { mergeStateStatus: "BLOCKED" }, "blocked", "Blocked"],
    ["unstable reads as failing checks", { mergeStateStatus: "UNSTABLE" }, "unstable", "Checks failing"],
    ["clean", {}, "ready", "Ready to merge"],
    [
      "failing checks beat a required review",
      { checksState: "FAILING", reviewDecision: "REVIEW_REQUIRED", mergeStateStatus: "BLOCKED" },
      "blocked",
      "Checks failing",
    ],
    ["running checks", { checksState: "RUNNING" }, "ready", "Checks running"],
    ["a draft with running checks", { checksState: "RUNNING", isDraft: true }, "draft", "Checks running"],
    ["changes requested", { reviewDecision: "CHANGES_REQUESTED", mergeStateStatus: "BLOCKED" }, "blocked", "Changes requested"],
    ["review required", { reviewDecision: "REVIEW_REQUIRED", mergeStateStatus: "BLOCKED" }, "blocked", "Needs review"],
  ] as const)("%s", (_n, over, cls, label) => {
    const m = mark(over as Partial<PrMark>);
    expect(mergeClass(m)).toBe(cls);
    expect(BADGE_LABELS[badgeOf(m)]).toBe(label);
  });

  it.each([
    ["OPEN", "Pull request #7 · open"],
    ["MERGED", "Pull request #7 · merged"],
    ["CLOSED", "Pull request #7 · closed"],
  ] as const)("a task's badge of a request %s reads %j", (state, tooltip) => {
    expect(prTooltip(mark({ state }))).toBe(tooltip);
  });

  it("the merge line names the base and the reason it is blocked", () => {
    expect(mergeLine(mark({ mergeable: "CONFLICTING" }), "main")).toEqual({
      tone: "conflict",
      label: "Conflicts with base",
      detail: "Resolve against main before merging.",
    });
    expect(mergeLine(mark({ mergeStateStatus: "BEHIND" }), "dev").label).toBe("Behind dev");
    expect(mergeLine(mark({ mergeStateStatus: "BLOCKED", reviewDecision: "CHANGES_REQUESTED" }), "main").detail).toBe("Changes were requested.");
    expect(mergeLine(mark({ mergeStateStatus: "BLOCKED" }), "main").detail).toBe("A required check or rule is not satisfied.");
  });

  it("the state icon's name adds failing checks only while open", () => {
    expect(stateIcon(mark({ checksState: "FAILING" })).name).toBe("Open, checks failing");
    expect(stateIcon(mark({ checksState: "FAILING", isDraft: true })).name).toBe("Draft, checks failing");
    expect(stateIcon(mark({ checksState: "FAILING", state: "MERGED" })).name).toBe("Merged");
  });

  it("summarises checks, leaving zero counts out", () => {
    expect(checksSummary([check("failure"), check("success"), check("success"), check("skipped")])).toBe("1 failing · 2 passed");
    expect(checksSummary([check("pending")])).toBe("1 running");
    // only a failure fails: a cancelled, skipped or neutral check is counted nowhere
    expect(checksSummary([check("cancelled"), check("neutral"), check("skipped"), check("failure")])).toBe("1 failing");
    expect(checksSummary([])).toBe("");
  });
});

describe("most relevant and retries", () => {
  it("prefers an open non-draft, then an open draft, then the first", () => {
    const merged = mark({ number: 1, state: "MERGED" });
    const draft = mark({ number: 2, isDraft: true });
    const open = mark({ number: 3 });
    expect(mostRelevant([merged, draft])?.number).toBe(2);
    expect(mostRelevant([merged, draft, open])?.number).toBe(3);
    expect(mostRelevant([merged])?.number).toBe(1);
    expect(mostRelevant([])).toBeUndefined();
  });
  it.each([
    [1, 15_000],
    [2, 30_000],
    [4, 120_000],
    [6, 480_000],
    [7, 600_000],
    [12, 600_000],
  ])("after %i failures wait %i ms", (n, ms) => expect(retryDelay(n)).toBe(ms));
});

describe("a branch's answer against the store's mark", () => {
  it.each([
    ["agree", mark(), [pr()], false],
    ["both empty", undefined, [], false],
    ["only the mark", mark(), [], true],
    ["only the answer", undefined, [pr()], true],
    ["a closed answer counts as none", mark(), [pr({ state: "CLOSED" })], true],
    ["another number", mark(), [pr({ number: 8 })], true],
    ["draft flag", mark(), [pr({ isDraft: true })], true],
    ["merge state", mark(), [pr({ mergeStateStatus: "BEHIND" })], true],
    ["running in the mark, all checks done", mark({ checksState: "RUNNING" }), [pr({ checks: [check("success")] })], true],
    ["running in the mark, one still pending", mark({ checksState: "RUNNING" }), [pr({ checks: [check("pending")] })], false],
    ["failing in the mark, none fails", mark({ checksState: "FAILING" }), [pr({ checks: [check("success")] })], true],
    ["clear in the mark, one fails and none pending", mark(), [pr({ checks: [check("failure")] })], true],
    ["clear in the mark, one fails, one pending", mark(), [pr({ checks: [check("failure"), check("pending")] })], false],
    [
      "the newest of several is compared",
      mark({ number: 8 }),
      [pr({ number: 8, updatedAt: "2026-01-01T00:00:00Z" }), pr({ number: 9, updatedAt: "2026-02-01T00:00:00Z" })],
      true,
    ],
  ] as const)("%s", (_n, m, answer, stale) => expect(markOutOfDate(m as PrMark | undefined, answer as unknown as PullRequest[])).toBe(stale));
});

describe("texts", () => {
  it.each([
    ["a heading's marks and emphasis go", "## **Fixes** the `login`", "Fixes the login"],
    ["tags and entities", "<p>Tom &amp; Jerry &lt;3</p>", "Tom & Jerry <3"],
    ["links keep their text", "See [the docs](https://x.test/d) now", "See the docs now"],
    ["a line of only a link is skipped", "https://ci.test/run/1\n\nReal words here", "Real words here"],
    ["nothing but symbols falls back to the first line", "---\n***", "---"],
    ["empty", "", ""],
  ])("first prose line: %s", (_n, text, want) => expect(firstProseLine(text)).toBe(want));

  it("drops anchor link definitions and HTML comments from a body", () => {
    expect(cleanBody("Hi <!-- hidden\nstill --> there\n[top]: #top\n[site]: https://x.test")).toBe("Hi  there\n\n[site]: https://x.test");
  });

  it("reads GitHub errors and any other failure", () => {
    expect(ghErrorText(ghError({ kind: "no_cli" }))).toBe("GitHub CLI (gh) is not installed.");
    expect(ghError({ data: { kind: "not_authenticated" } }).kind).toBe("not_authenticated");
    expect(ghError(new Error("boom"))).toEqual({ kind: "other", detail: "boom" });
    expect(ghError("plain")).toEqual({ kind: "other", detail: "plain" });
  });
  it.each<[string, unknown, GhError]>([
    // the page in a browser: the server's error object as the bridge keeps it
    ["a browser call's object", new BridgeError({ kind: "no_cli" }), { kind: "no_cli" }],
    ["a browser call's signed-out object", new BridgeError({ kind: "not_authenticated" }), { kind: "not_authenticated" }],
    ["an object with its detail", new BridgeError({ kind: "other", detail: "HTTP 502" }), { kind: "other", detail: "HTTP 502" }],
    // a shell that passed the object on as its JSON text
    ["the object's JSON text", new BridgeError(JSON.stringify({ kind: "no_remote" })), { kind: "no_remote" }],
    ["a text that only looks like JSON", new BridgeError("{not json"), { kind: "other", detail: "{not json" }],
    ["a plain failure text", new BridgeError("gh exited with an error"), { kind: "other", detail: "gh exited with an error" }],
  ])("reads %s", (_name, error, expected) => {
    expect(ghError(error)).toEqual(expected);
  });

  it("slugs and the session branch", () => {
    // as the address writes it; only a project's marks keep it in lower case
    expect(repoSlug("https://github.com/Owner/Repo/pull/7")).toBe("Owner/Repo");
    expect(repoSlug("https://ghe.test/o/r/pull/1")).toBe("ghe.test/o/r");
    expect(sessionBranch({ branch: "rec", worktreeRemoved: true }, "given")).toBe("rec");
    expect(sessionBranch({ branch: "rec" }, "given")).toBe("given");
    expect(sessionBranch({ branch: null, worktreeName: "fix" })).toBe("worktree-fix");
    expect(sessionBranch({})).toBeNull();
  });
});
