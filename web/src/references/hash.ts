// The "#" menu's logic: issue references in a message, the tagged set, what a
// pick writes, the pull-request filter and the empty texts.

import { hashToken, type Edit, type Token } from "../composer/text";

export { hashToken };

export type MentionKind = "issues" | "prs";
export type Tracker = "linear" | "github";

export interface IssueRow {
  id?: string;
  identifier: string;
  title: string;
  tracker?: string;
  url?: string;
  state?: { name?: string; kind?: string; color?: string } | null;
  priority?: Priority | null;
}

export type Priority = "urgent" | "high" | "medium" | "low" | "none";

export interface PrRow {
  number: number;
  url: string;
  headRefName?: string;
  state?: string;
  isDraft?: boolean;
  listing?: { title?: string; updatedAt?: string } | null;
}

// "#owner/repo#12" (GitHub) or "#ENG-42" (Linear), after the text's start,
// whitespace or one of ( [ " '.
const REF = /(^|[\s(["'])#([A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+#\d+|[A-Za-z]+-\d+)/g;

export interface IssueRef {
  start: number; // the "#"
  end: number;
  id: string;
}

export function issueRefs(text: string): IssueRef[] {
  const out: IssueRef[] = [];
  for (const m of text.matchAll(REF)) {
    const start = (m.index ?? 0) + m[1].length;
    out.push({ start, end: start + 1 + m[2].length, id: m[2] });
  }
  return out;
}

const PRIORITIES: Record<string, { level: number; label: string }> = {
  urgent: { level: 1, label: "Urgent" },
  high: { level: 2, label: "High" },
  medium: { level: 3, label: "Medium" },
  low: { level: 4, label: "Low" },
};

// A Linear issue's priority mark by the record's name (level 1 urgent … 4
// low); none for "none", a missing or an unknown name.
export function priorityMark(priority: string | null | undefined): { level: number; label: string } | null {
  return (priority && Object.hasOwn(PRIORITIES, priority) && PRIORITIES[priority]) || null;
}

export function displayIdentifier(id: string): string {
  return id.includes("/") ? id : id.toUpperCase();
}

// The identifiers (lower case) already referenced, other than the token typed.
export function taggedSet(text: string, token: Token | null): Set<string> {
  const set = new Set<string>();
  for (const r of issueRefs(text)) {
    if (token && r.start === token.start) continue;
    set.add(r.id.toLowerCase());
  }
  return set;
}

// A pick: a second pick of a tagged item removes every other reference to
// it (with its title when the title follows) and the token; else the token
// becomes "#id title " and the title is remembered for the chip.
export function pickIssue(text: string, token: Token, identifier: string, title: string, titles: Map<string, string>): Edit {
  const lower = identifier.toLowerCase();
  const refs = issueRefs(text).filter((r) => r.start !== token.start && r.id.toLowerCase() === lower);
  if (refs.length > 0) {
    const cuts: [number, number][] = [[token.start, token.end]];
    const known = titles.get(lower) ?? title;
    for (const r of refs) {
      let end = r.end;
      if (known && text.startsWith(` ${known}`, end)) end += known.length + 1;
      cuts.push([r.start, end]);
    }
    cuts.sort((a, b) => b[0] - a[0]);
    let out = text;
    let caret = token.start;
    for (const [s, e] of cuts) {
      // A removal swallows one space beside it so no double space is left.
      let cs = s;
      let ce = e;
      if (out[ce] === " ") ce++;
      else if (cs > 0 && out[cs - 1] === " ") cs--;
      out = out.slice(0, cs) + out.slice(ce);
      if (cs < caret) caret -= Math.min(ce, caret) - cs;
    }
    return { text: out, caret: Math.max(0, Math.min(caret, out.length)) };
  }
  titles.set(lower, title);
  const insert = title ? `#${identifier} ${title}` : `#${identifier}`;
  const after = text.slice(token.end);
  const space = after.startsWith(" ") ? "" : " ";
  const before = text.slice(0, token.start) + insert + space;
  return { text: before + after, caret: before.length + (space ? 0 : 1) };
}

// The repository "owner/name" of a pull request's address.
export function repoOfPr(url: string): string | null {
  const m = /^https?:\/\/[^/]+\/([^/]+)\/([^/]+)\/pull\/\d+/.exec(url);
  return m ? `${m[1]}/${m[2]}` : null;
}

export const MENU_ROWS = 25;

// Open pull requests newest first, filtered by number prefix, title or
// head branch; those whose address names no repository are left out.
export function filterPrs(prs: PrRow[], query: string): (PrRow & { identifier: string })[] {
  const q = query.toLowerCase();
  return prs
    .filter((p) => (p.state ?? "OPEN").toUpperCase() === "OPEN")
    .flatMap((p) => {
      const repo = repoOfPr(p.url);
      return repo ? [{ ...p, identifier: `${repo}#${p.number}` }] : [];
    })
    .sort((a, b) => (b.listing?.updatedAt ?? "").localeCompare(a.listing?.updatedAt ?? ""))
    .filter(
      (p) => !q || String(p.number).startsWith(q) || (p.listing?.title ?? "").toLowerCase().includes(q) || (p.headRefName ?? "").toLowerCase().includes(q),
    )
    .slice(0, MENU_ROWS);
}

// While a query is not cached, the empty query's list filtered by the text.
export function filterIssues(rows: IssueRow[], query: string): IssueRow[] {
  const q = query.toLowerCase();
  if (!q) return rows;
  return rows.filter((r) => r.identifier.toLowerCase().includes(q) || r.title.toLowerCase().includes(q));
}

export interface EmptyInput {
  kind: MentionKind;
  tracker: Tracker;
  botChat: boolean;
  repo: string | null;
  query: string;
  prError?: string | null; // error kind of the pull-request listing
}

export function emptyText(e: EmptyInput): string {
  if (e.botChat && !e.repo && (e.kind === "prs" || e.tracker === "github")) return "No attached project is on GitHub.";
  if (e.kind === "prs") {
    if (!e.repo) return "No GitHub repository here.";
    if (e.prError === "no_cli") return "Install the GitHub CLI to list pull requests.";
    if (e.prError === "not_authenticated") return "Run `gh auth login` to list pull requests.";
    if (e.prError) return "Couldn't read pull requests.";
    if (e.query) return "No pull request matches that.";
    return "No open pull requests in this repository.";
  }
  if (e.tracker === "github" && !e.repo) return "No GitHub repository here.";
  if (e.query) return "No issue matches that.";
  if (e.tracker === "github") return "No open issues in this repository.";
  return "Nothing assigned to you.";
}

// The tracker in use: the stored one when connected, else the one connected.
export function trackerInUse(stored: Tracker, linear: boolean, github: boolean): Tracker {
  if (stored === "linear" ? linear : github) return stored;
  if (linear) return "linear";
  if (github) return "github";
  return stored;
}

export function issueQuery(tracker: Tracker, text: string, repo: string | null) {
  return {
    tracker,
    text: text ? text : null,
    scope: tracker === "github" ? "all" : "assigned",
    teamId: tracker === "github" ? repo : null,
    projectId: null,
    label: null,
    issueType: null,
    settled: false,
  };
}
