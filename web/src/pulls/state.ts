// Pull-request records as the GitHub commands give them, and the rules every
// view of a pull request shares: merge class, badge, most relevant one,
// retry delay and when a branch's own answer shows the store out of date.

import { errorValue } from "../bridge/errors";

export type PrState = "OPEN" | "CLOSED" | "MERGED";
export type ChecksState = "RUNNING" | "FAILING" | "CLEAR";
export type CheckState = "success" | "failure" | "pending" | "skipped" | "cancelled" | "neutral";

export interface PrCheck {
  name: string;
  state: CheckState;
  url?: string | null;
  avatar?: string | null;
  workflow?: string | null;
}

export interface PrComment {
  id: string;
  url: string;
  kind: "comment" | "approved" | "changes_requested" | "reviewed";
  author: string;
  avatar?: string | null;
  body: string;
  createdAt: string;
  path?: string | null;
  resolved?: boolean;
  replies?: PrComment[];
}

export interface PullRequest {
  number: number;
  url: string;
  title: string;
  author: string;
  state: PrState;
  isDraft: boolean;
  headRefName: string;
  baseRefName: string;
  headRefExists: boolean;
  isCrossRepository: boolean;
  mergeable: string | null;
  mergeStateStatus: string | null;
  reviewDecision: string | null;
  checksState: ChecksState;
  checks: PrCheck[];
  comments: PrComment[];
  additions: number;
  deletions: number;
  changedFiles: number;
  updatedAt: string;
  headOid?: string | null;
  checkCount?: number | null;
}

export interface PrListing {
  title: string;
  author: string;
  authorAvatar?: string | null;
  updatedAt: string;
  additions: number;
  deletions: number;
  commentCount: number;
  isCrossRepository: boolean;
  reviewRequested: boolean;
  viewerDidAuthor: boolean;
}

export interface PrMark {
  number: number;
  url: string;
  headRefName: string;
  headOid?: string | null;
  isDraft: boolean;
  state: PrState;
  checksState: ChecksState;
  checkCount?: number | null;
  mergeable: string | null;
  mergeStateStatus: string | null;
  reviewDecision: string | null;
  listing?: PrListing | null;
}

export type GhErrorKind = "no_cli" | "not_authenticated" | "no_remote" | "other";
export interface GhError {
  kind: GhErrorKind;
  detail?: string;
}

// A failure as the GitHub commands give it; any other failure is `other`.
export function ghError(e: unknown): GhError {
  const given = errorValue(e);
  if (given && typeof given === "object" && "kind" in given) {
    const kind = (given as { kind: unknown }).kind;
    if (kind === "no_cli" || kind === "not_authenticated" || kind === "no_remote") return { kind };
    if (kind === "other") return { kind, detail: String((given as { detail?: unknown }).detail ?? "") };
  }
  if (e instanceof Error) return { kind: "other", detail: e.message };
  return { kind: "other", detail: typeof e === "string" ? e : JSON.stringify(e) };
}

export function ghErrorText(e: GhError): string {
  switch (e.kind) {
    case "no_cli":
      return "GitHub CLI (gh) is not installed.";
    case "not_authenticated":
      return "GitHub CLI is not logged in. Run `gh auth login` to see pull requests here.";
    case "no_remote":
      return "This directory has no GitHub remote.";
    default:
      return e.detail ?? "";
  }
}

type Mergeish = Pick<PrMark, "state" | "isDraft" | "mergeable" | "mergeStateStatus">;

export type MergeClass = "merged" | "closed" | "conflict" | "draft" | "unknown" | "behind" | "blocked" | "unstable" | "ready";

export function mergeClass(pr: Mergeish): MergeClass {
  if (pr.state === "MERGED") return "merged";
  if (pr.state === "CLOSED") return "closed";
  if (pr.mergeable === "CONFLICTING" || pr.mergeStateStatus === "DIRTY") return "conflict";
  if (pr.isDraft) return "draft";
  if (pr.mergeable === "UNKNOWN" || pr.mergeable === null || pr.mergeable === undefined || pr.mergeStateStatus === null || pr.mergeStateStatus === undefined)
    return "unknown";
  switch (pr.mergeStateStatus) {
    case "BEHIND":
      return "behind";
    case "BLOCKED":
      return "blocked";
    case "UNSTABLE":
      return "unstable";
    case "UNKNOWN":
      return "unknown";
    default:
      return "ready";
  }
}

export type Tone = "neutral" | "conflict" | "pending" | "blocked" | "ready";

export interface MergeLine {
  tone: Tone;
  label: string;
  detail?: string;
}

export function mergeLine(pr: Mergeish & Pick<PrMark, "reviewDecision">, base: string): MergeLine {
  switch (mergeClass(pr)) {
    case "merged":
      return { tone: "neutral", label: "Merged" };
    case "closed":
      return { tone: "neutral", label: "Closed without merging" };
    case "conflict":
      return { tone: "conflict", label: "Conflicts with base", detail: `Resolve against ${base} before merging.` };
    case "unknown":
      return { tone: "pending", label: "Checking mergeability…" };
    case "draft":
      return { tone: "neutral", label: "Draft", detail: "Mark ready to request review and merge." };
    case "behind":
      return { tone: "blocked", label: `Behind ${base}`, detail: "Update the branch before merging." };
    case "blocked":
      return {
        tone: "blocked",
        label: "Blocked",
        detail:
          pr.reviewDecision === "CHANGES_REQUESTED"
            ? "Changes were requested."
            : pr.reviewDecision === "REVIEW_REQUIRED"
              ? "A review is required."
              : "A required check or rule is not satisfied.",
      };
    case "unstable":
      return { tone: "pending", label: "Checks not passing", detail: "Merging is allowed, but something is red." };
    case "ready":
      return { tone: "ready", label: "Ready to merge" };
  }
}

export type Badge =
  | "merged"
  | "closed"
  | "conflict"
  | "checksFailing"
  | "checksRunning"
  | "draft"
  | "changesRequested"
  | "needsReview"
  | "behind"
  | "blocked"
  | "unknown"
  | "ready";

export function badgeOf(pr: Mergeish & Pick<PrMark, "checksState" | "reviewDecision">): Badge {
  const cls = mergeClass(pr);
  if (cls === "merged" || cls === "closed" || cls === "conflict") return cls;
  if (pr.checksState === "FAILING") return "checksFailing";
  if (pr.checksState === "RUNNING") return "checksRunning";
  if (cls === "draft") return "draft";
  if (pr.reviewDecision === "CHANGES_REQUESTED") return "changesRequested";
  if (pr.reviewDecision === "REVIEW_REQUIRED") return "needsReview";
  if (cls === "unstable") return "checksFailing";
  return cls;
}

export const BADGE_LABELS: Record<Badge, string> = {
  merged: "Merged",
  closed: "Closed",
  conflict: "Conflicts",
  checksFailing: "Checks failing",
  checksRunning: "Checks running",
  draft: "Draft",
  changesRequested: "Changes requested",
  needsReview: "Needs review",
  behind: "Behind base",
  blocked: "Blocked",
  unknown: "Checking…",
  ready: "Ready to merge",
};

// The tooltip of a task's pull-request badge.
export function prTooltip(pr: Pick<PrMark, "number" | "state">): string {
  return `Pull request #${pr.number} · ${pr.state.toLowerCase()}`;
}

export const BADGE_TONES: Record<Badge, Tone> = {
  merged: "neutral",
  closed: "neutral",
  draft: "neutral",
  unknown: "neutral",
  conflict: "conflict",
  checksFailing: "pending",
  checksRunning: "pending",
  changesRequested: "blocked",
  needsReview: "blocked",
  behind: "blocked",
  blocked: "blocked",
  ready: "ready",
};

export function isPending(pr: PullRequest): boolean {
  if (pr.state !== "OPEN") return false;
  return pr.mergeable === "UNKNOWN" || pr.mergeStateStatus === "UNKNOWN" || pr.checks.some((c) => c.state === "pending");
}

// None while GitHub is still working it out.
export function mergeableVerdict(pr: Mergeish): boolean | null {
  const cls = mergeClass(pr);
  return cls === "unknown" ? null : cls === "ready";
}

export function stateIcon(pr: Pick<PrMark, "state" | "isDraft" | "checksState">): { icon: "merged" | "closed" | "draft" | "open"; name: string } {
  const icon = pr.state === "MERGED" ? "merged" : pr.state === "CLOSED" ? "closed" : pr.isDraft ? "draft" : "open";
  const base = { merged: "Merged", closed: "Closed", draft: "Draft", open: "Open" }[icon];
  const failing = pr.checksState === "FAILING" && icon !== "merged" && icon !== "closed";
  return { icon, name: failing ? `${base}, checks failing` : base };
}

export function checksSummary(checks: readonly PrCheck[]): string {
  let passed = 0;
  let failed = 0;
  let pending = 0;
  for (const c of checks) {
    if (c.state === "failure") failed++;
    else if (c.state === "pending") pending++;
    else if (c.state === "success") passed++;
  }
  return [failed && `${failed} failing`, pending && `${pending} running`, passed && `${passed} passed`].filter(Boolean).join(" · ");
}

// The first open non-draft, else the first open draft, else the first.
export function mostRelevant<T extends Pick<PrMark, "state" | "isDraft">>(prs: readonly T[]): T | undefined {
  return prs.find((p) => p.state === "OPEN" && !p.isDraft) ?? prs.find((p) => p.state === "OPEN") ?? prs[0];
}

export const RETRY_BASE_MS = 15_000;
export const RETRY_MAX_MS = 10 * 60_000;
export function retryDelay(failures: number): number {
  if (failures < 1) return 0;
  return Math.min(RETRY_MAX_MS, RETRY_BASE_MS * 2 ** (failures - 1));
}

// Whether a branch's fresh answer shows the store's mark out of date.
export function markOutOfDate(mark: PrMark | undefined, answer: readonly PullRequest[]): boolean {
  const live = answer
    .filter((p) => p.state === "OPEN" || p.state === "MERGED")
    .slice()
    .sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
  const summary = mostRelevant(live);
  if (!mark || !summary) return !!mark !== !!summary;
  if (
    mark.number !== summary.number ||
    mark.state !== summary.state ||
    mark.isDraft !== summary.isDraft ||
    (mark.mergeable ?? null) !== (summary.mergeable ?? null) ||
    (mark.mergeStateStatus ?? null) !== (summary.mergeStateStatus ?? null) ||
    (mark.reviewDecision ?? null) !== (summary.reviewDecision ?? null)
  )
    return true;
  const pending = summary.checks.some((c) => c.state === "pending");
  const fails = summary.checks.some((c) => c.state === "failure");
  if (mark.checksState === "RUNNING" && !pending) return true;
  if (mark.checksState === "FAILING" && !fails) return true;
  if (mark.checksState === "CLEAR" && fails && !pending) return true;
  return false;
}

// "owner/name" on GitHub's host, "host/owner/name" elsewhere.
export function repoSlug(url: string, githubHost = "github.com"): string | null {
  try {
    const u = new URL(url);
    const [owner, name] = u.pathname.split("/").filter(Boolean);
    if (!owner || !name) return null;
    return u.hostname === githubHost ? `${owner}/${name}` : `${u.hostname}/${owner}/${name}`;
  } catch {
    return null;
  }
}

export function sessionBranch(item: { branch?: string | null; worktreeName?: string | null; worktreeRemoved?: boolean }, given?: string | null): string | null {
  if (item.worktreeRemoved) return item.branch ?? null;
  return given || item.branch || (item.worktreeName ? `worktree-${item.worktreeName}` : null);
}

const ENTITIES: Record<string, string> = { "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#39;": "'", "&nbsp;": " " };

// The first line of a comment that reads as prose, for a collapsed row.
export function firstProseLine(text: string): string {
  const lines = text
    .slice(0, 4000)
    .split("\n")
    .map((line) =>
      line
        .replace(/<[^>]*>/g, "")
        .replace(/&(amp|lt|gt|quot|#39|nbsp);/g, (m) => ENTITIES[m])
        .replace(/\s+/g, " ")
        .trim()
        .replace(/^#+\s*/, "")
        .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
        .replace(/[*_`]/g, ""),
    );
  const prose = (line: string) => /[\p{L}\p{N}]/u.test(line.replace(/https?:\/\/\S+/g, "").replace(/#[\w-]+/g, ""));
  return lines.find(prose) ?? lines.find((l) => l !== "") ?? "";
}

// Link definitions that point at an anchor and HTML comments go before a
// body is shown.
export function cleanBody(body: string): string {
  return body.replace(/<!--[\s\S]*?-->/g, "").replace(/^ {0,3}\[[^\]]+\]:\s*#\S*.*$/gm, "");
}
