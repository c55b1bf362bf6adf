// The sidebar's list: which items show, how they form trees, and which
// section each tree goes to. Pure; the views draw what this returns.

import { draftLabel as promptDraftLabel } from "../composer/text";
import { sessionBranch } from "../pulls/state";
import type { Draft, PrInfo, Project, SessionIndexItem, SessionStatus, SplitGroup } from "../store/types";

export const FRESH_MS = 259_200_000; // 72 hours

export const STAGE_ORDER = ["asking", "completed", "idle", "unreadPr", "pr", "checks", "merged", "aside"] as const;
export type StageState = (typeof STAGE_ORDER)[number];

const MERGE_LISTS: StageState[][] = [
  ["asking", "completed"],
  ["unreadPr", "pr", "checks", "merged"],
];

export interface Row {
  item: SessionIndexItem;
  depth: number;
  // Per level below the root, true where a vertical guide line continues:
  // entry k belongs to the row's ancestor at depth k+1 (the last one to the
  // row itself, whose elbow ends when it has no later sibling).
  guides: boolean[];
  opens: boolean;
}

export type Section =
  | { kind: "group"; key: string; id: number; rows: Row[] }
  | { kind: "pinned"; key: string; rows: Row[] }
  | { kind: "stage"; key: string; state: StageState; rows: Row[] }
  | { kind: "project"; key: string; projectPath: string; rows: Row[] };

export interface ListInput {
  items: SessionIndexItem[];
  statusOf: (item: SessionIndexItem) => SessionStatus;
  asking: ReadonlySet<string>;
  prOf?: (projectPath: string, branch: string | null | undefined) => PrInfo | undefined;
  groups?: SplitGroup[];
  projects: Project[];
  space: string | null;
  projectFilter: string | null;
  botFolders?: string[];
  query: string;
  settled: boolean;
  now: number;
}

export function projectFor(projects: Project[], path: string): Project | undefined {
  return projects.find((p) => p.path === path);
}

// Checkouts of one repository are one project.
export function groupingKey(projects: Project[], path: string): string {
  const project = projectFor(projects, path);
  return project?.remote ? project.remote : path;
}

export function inside(path: string, folder: string): boolean {
  const base = folder.endsWith("/") ? folder.slice(0, -1) : folder;
  return path === base || path.startsWith(base + "/");
}

function time(text: string): number {
  const t = Date.parse(text);
  return Number.isNaN(t) ? 0 : t;
}

function newestFirst(a: SessionIndexItem, b: SessionIndexItem): number {
  return time(b.modified) - time(a.modified);
}

export function shownItems(input: ListInput): SessionIndexItem[] {
  const { projects, space, projectFilter } = input;
  let items = input.items;
  if (space !== null) {
    items = items.filter((i) => (projectFor(projects, i.projectPath)?.space ?? null) === space);
  }
  if (projectFilter !== null) {
    const key = groupingKey(projects, projectFilter);
    items = items.filter((i) => groupingKey(projects, i.projectPath) === key);
  }
  const ids = new Set(items.map((i) => i.sessionId));
  items = items.filter((i) => {
    if (!i.hidden) return true;
    const parent = i.parentSessionId && ids.has(i.parentSessionId) ? i.parentSessionId : i.adoptedBy;
    return !(parent && ids.has(parent));
  });
  const bots = input.botFolders ?? [];
  if (bots.length > 0) {
    items = items.filter((i) => i.archived || !bots.some((f) => inside(i.cwd, f)));
  }
  const query = input.query.trim().toLowerCase();
  if (query !== "") items = items.filter((i) => i.title.toLowerCase().includes(query));
  return items;
}

// Roots newest first, each followed depth first by its children. A parent
// cycle has no root: its members are placed as roots so nothing is lost.
export function buildTrees(items: SessionIndexItem[]): Row[][] {
  const byId = new Map(items.map((i) => [i.sessionId, i]));
  const children = new Map<string, SessionIndexItem[]>();
  const roots: SessionIndexItem[] = [];
  for (const item of items) {
    const parent = item.parentSessionId;
    if (parent && byId.has(parent) && parent !== item.sessionId) {
      const list = children.get(parent) ?? [];
      list.push(item);
      children.set(parent, list);
    } else {
      roots.push(item);
    }
  }
  for (const list of children.values()) list.sort(newestFirst);
  const placed = new Set<string>();
  const trees: Row[][] = [];
  const walk = (item: SessionIndexItem, depth: number, guides: boolean[], rows: Row[]) => {
    placed.add(item.sessionId);
    const kids = (children.get(item.sessionId) ?? []).filter((k) => !placed.has(k.sessionId));
    const row: Row = { item, depth, guides, opens: false };
    rows.push(row);
    kids.forEach((kid, n) => {
      if (placed.has(kid.sessionId)) return;
      row.opens = true;
      walk(kid, depth + 1, [...guides, n < kids.length - 1], rows);
    });
  };
  const plant = (list: SessionIndexItem[]) => {
    for (const root of [...list].sort(newestFirst)) {
      if (placed.has(root.sessionId)) continue;
      const rows: Row[] = [];
      walk(root, 0, [], rows);
      trees.push(rows);
    }
  };
  plant(roots);
  if (placed.size < items.length) plant(items.filter((i) => !placed.has(i.sessionId)));
  return trees;
}

export function rowState(item: SessionIndexItem, input: Pick<ListInput, "statusOf" | "asking" | "prOf">): StageState {
  if (input.asking.has(item.sessionId)) return "asking";
  const status = input.statusOf(item);
  const pr = input.prOf?.(item.projectPath, sessionBranch(item));
  if (pr && pr.merged && !pr.open) return "merged";
  if (status === "completed" && pr?.open) return "unreadPr";
  if (status === "completed") return "completed";
  if (pr?.open && pr.checksRunning) return "checks";
  if (pr?.open) return "pr";
  return "idle";
}

function stageRank(state: StageState): number {
  return STAGE_ORDER.indexOf(state);
}

function mostUrgent(states: StageState[]): StageState {
  return states.reduce((a, b) => (stageRank(b) < stageRank(a) ? b : a));
}

function ancestors(item: SessionIndexItem, byId: Map<string, SessionIndexItem>) {
  const out: SessionIndexItem[] = [];
  const seen = new Set([item.sessionId]);
  let parent = item.parentSessionId ? byId.get(item.parentSessionId) : undefined;
  while (parent && !seen.has(parent.sessionId)) {
    out.push(parent);
    seen.add(parent.sessionId);
    parent = parent.parentSessionId ? byId.get(parent.parentSessionId) : undefined;
  }
  return out;
}

// Pinned when not aside and it or an ancestor is pinned.
export function isPinned(item: SessionIndexItem, byId: Map<string, SessionIndexItem>): boolean {
  if (item.aside) return false;
  return item.pinned || ancestors(item, byId).some((a) => a.pinned);
}

function activeSections(input: ListInput, items: SessionIndexItem[]): Section[] {
  const sections: Section[] = [];
  const present = new Map(items.map((i) => [i.sessionId, i]));
  const taken = new Set<string>();

  for (const group of input.groups ?? []) {
    if (input.space !== null && (group.space ?? null) !== input.space) continue;
    const rows: Row[] = [];
    for (const column of group.columns) {
      for (const id of column) {
        const item = present.get(id);
        if (!item || taken.has(id)) continue;
        taken.add(id);
        rows.push({ item, depth: 0, guides: [], opens: false });
      }
    }
    // A group holds two sessions at least: one left over goes back to the list.
    if (rows.length >= 2) sections.push({ kind: "group", key: `group:${group.id}`, id: group.id, rows });
    else for (const row of rows) taken.delete(row.item.sessionId);
  }

  const rest = items.filter((i) => !taken.has(i.sessionId));
  const byId = new Map(rest.map((i) => [i.sessionId, i]));
  const pinned = rest.filter((i) => isPinned(i, byId));
  if (pinned.length > 0) {
    sections.push({ kind: "pinned", key: "pinned", rows: buildTrees(pinned).flat() });
  }

  const pinnedIds = new Set(pinned.map((i) => i.sessionId));
  const unpinned = rest.filter((i) => !pinnedIds.has(i.sessionId));
  const kids = new Map<string, SessionIndexItem[]>();
  for (const i of unpinned) {
    if (i.parentSessionId && i.parentSessionId !== i.sessionId) {
      const list = kids.get(i.parentSessionId) ?? [];
      list.push(i);
      kids.set(i.parentSessionId, list);
    }
  }
  const freshMemo = new Map<string, boolean>();
  const fresh = (item: SessionIndexItem): boolean => {
    const known = freshMemo.get(item.sessionId);
    if (known !== undefined) return known;
    freshMemo.set(item.sessionId, false); // a parent cycle ends here
    const own = !item.aside && input.now - time(item.modified) <= FRESH_MS;
    const value = !item.aside && (own || (kids.get(item.sessionId) ?? []).some((k) => fresh(k)));
    freshMemo.set(item.sessionId, value);
    return value;
  };
  const freshItems = unpinned.filter(fresh);
  const staleItems = unpinned.filter((i) => !fresh(i));

  const stages = new Map<StageState, Row[]>();
  const trees = buildTrees(freshItems);
  const treeStates = trees.map((rows) => mostUrgent(rows.map((r) => rowState(r.item, input))));
  const freshRows = trees.reduce((n, rows) => n + rows.length, 0);
  if (freshRows > 0 && freshRows < 3) {
    stages.set(mostUrgent(treeStates), trees.flat());
  } else {
    trees.forEach((rows, n) => {
      const list = stages.get(treeStates[n]) ?? [];
      list.push(...rows);
      stages.set(treeStates[n], list);
    });
    for (const run of MERGE_LISTS) {
      let target: StageState | null = null;
      for (const state of run) {
        const rows = stages.get(state);
        if (!rows || rows.length === 0) continue;
        if (rows.length > 1) {
          target = null; // a stage of several rows stands alone
        } else if (target === null) {
          target = state;
        } else {
          stages.get(target)!.push(...rows);
          stages.delete(state);
        }
      }
    }
  }
  if (staleItems.length > 0) stages.set("aside", buildTrees(staleItems).flat());

  for (const state of STAGE_ORDER) {
    const rows = stages.get(state);
    if (rows && rows.length > 0) sections.push({ kind: "stage", key: `stage:${state}`, state, rows });
  }
  return sections;
}

function settledSections(input: ListInput, items: SessionIndexItem[]): Section[] {
  const order: string[] = [];
  const byKey = new Map<string, { path: string; rows: Row[] }>();
  for (const tree of buildTrees(items)) {
    const path = tree[0].item.projectPath;
    const key = groupingKey(input.projects, path);
    let entry = byKey.get(key);
    if (!entry) {
      entry = { path, rows: [] };
      byKey.set(key, entry);
      order.push(key);
    }
    entry.rows.push(...tree);
  }
  const listed = input.projects.map((p) => groupingKey(input.projects, p.path));
  const position = (key: string) => {
    const at = listed.indexOf(key);
    return at < 0 ? listed.length + order.indexOf(key) : at;
  };
  return [...order]
    .sort((a, b) => position(a) - position(b))
    .map((key) => {
      const entry = byKey.get(key)!;
      const project = input.projects.find((p) => groupingKey(input.projects, p.path) === key);
      return {
        kind: "project" as const,
        key: `project:${key}`,
        projectPath: project?.path ?? entry.path,
        rows: entry.rows,
      };
    });
}

export function buildSections(input: ListInput): Section[] {
  const items = shownItems(input);
  return input.settled ? settledSections(input, items) : activeSections(input, items);
}

export const SETTLED_PAGE = 40;
export const MORE_WITHIN_PX = 240;

// Rows the settled view draws: whole pages, enough to reach the selected row.
export function settledRowsDrawn(pages: number, selectedIndex: number): number {
  let drawn = pages * SETTLED_PAGE;
  while (selectedIndex >= drawn) drawn += SETTLED_PAGE;
  return drawn;
}

export interface EmptyInput {
  drafts: boolean;
  settled: boolean;
  query: string;
  projectFilter: string | null;
  space: string | null;
  projectCount: number;
}

// The text under an empty list, or null when none shows.
export function emptyText(e: EmptyInput): string | null {
  const query = e.query.trim();
  const shows = e.projectCount > 0 || e.projectFilter !== null || e.drafts || e.settled || query !== "";
  if (!shows) return null;
  if (e.drafts) {
    if (query !== "") return `No drafts matching "${query}".`;
    if (e.projectFilter !== null) return "No drafts in this project.";
    if (e.space !== null) return `No drafts in ${e.space}.`;
    return "No drafts yet.";
  }
  if (query !== "") return `No tasks matching "${query}".`;
  if (e.projectFilter !== null) return e.settled ? "Nothing settled in this project." : "No tasks in this project.";
  if (e.space !== null) return e.settled ? `Nothing settled in ${e.space}.` : `No tasks in ${e.space}.`;
  return e.settled ? "Nothing settled yet." : "No tasks yet.";
}

export type { Draft };

export interface DraftSection {
  kind: "drafts";
  key: string;
  projectPath: string;
  drafts: Draft[];
}

// A project heading: the name, then "- {machine}" for a project of another
// machine, and "disconnected" while that machine is not heard.
export function projectHeading(name: string, machine: string | null, offline: boolean): { text: string; disconnected: boolean } {
  if (machine === null) return { text: name, disconnected: false };
  return { text: `${name} - ${machine}`, disconnected: offline };
}

// The spinner of running checks shows in the active view only.
export function showsChecksSpinner(section: Section, pr: PrInfo | undefined): boolean {
  return section.kind !== "project" && !!pr && pr.open && pr.checksRunning;
}

// The composer's label: the first line of the trimmed prompt, or "Empty draft".
export function draftLabel(d: Pick<Draft, "prompt">): string {
  return promptDraftLabel(d.prompt);
}

// Drafts by project, newest first, the projects in list order.
export function draftSections(drafts: readonly Draft[], input: Pick<ListInput, "projects" | "space" | "projectFilter" | "query">): DraftSection[] {
  const { projects, space, projectFilter } = input;
  const query = input.query.trim().toLowerCase();
  const filterKey = projectFilter === null ? null : groupingKey(projects, projectFilter);
  const byKey = new Map<string, DraftSection>();
  const order: string[] = [];
  const sorted = [...drafts].sort((a, b) => time(b.created) - time(a.created));
  for (const d of sorted) {
    if (space !== null && (projectFor(projects, d.projectPath)?.space ?? null) !== space) continue;
    const key = groupingKey(projects, d.projectPath);
    if (filterKey !== null && key !== filterKey) continue;
    if (query !== "" && !draftLabel(d).toLowerCase().includes(query)) continue;
    let section = byKey.get(key);
    if (!section) {
      const project = projects.find((p) => groupingKey(projects, p.path) === key);
      section = { kind: "drafts", key: `drafts:${key}`, projectPath: project?.path ?? d.projectPath, drafts: [] };
      byKey.set(key, section);
      order.push(key);
    }
    section.drafts.push(d);
  }
  const listed = projects.map((p) => groupingKey(projects, p.path));
  const position = (key: string) => {
    const at = listed.indexOf(key);
    return at < 0 ? listed.length + order.indexOf(key) : at;
  };
  return [...order].sort((a, b) => position(a) - position(b)).map((k) => byKey.get(k)!);
}
