// A picked status or priority of a Linear issue: shown at once in every
// cached list and detail, sent with `update_issue` one after another per
// issue; the last answer refreshes the caches, a failure undoes the change.
import { call } from "../bridge";
import { noticeStore } from "../sessions";
import { issueCaches, type CachedList } from "./cache";
import { applyChange, issueError, issueErrorText, SETTLED_KINDS, type Issue, type IssueDetail, type IssueQuery, type IssueState, type Priority } from "./logic";

export interface Change {
  state?: IssueState;
  priority?: Priority;
}

export interface UpdateDeps {
  update: (issue: Pick<Issue, "identifier" | "id">, change: Change) => Promise<IssueDetail>;
  failed: (identifier: string, message: string) => void;
}

const liveDeps: UpdateDeps = {
  update: (issue, change) =>
    call<IssueDetail>("update_issue", {
      identifier: issue.identifier,
      id: issue.id && issue.id !== issue.identifier ? issue.id : null,
      stateId: change.state?.id ?? null,
      priority: change.priority ?? null,
    }),
  failed: (identifier, message) =>
    noticeStore.add({ sessionId: `issue:${identifier}`, kind: "issue-failed", label: "Could not update", subject: identifier, detail: message }),
};

const chains = new Map<string, Promise<void>>();
const pending = new Map<string, number>();

function queryOf(key: string): IssueQuery | null {
  try {
    return JSON.parse(key) as IssueQuery;
  } catch {
    return null;
  }
}

// Replaces the field in every cached list and detail; answers how to put
// the old values back.
function applyEverywhere(issue: Issue, change: Change): () => void {
  const lists = issueCaches.lists as unknown as Map<string, CachedList<Issue>>;
  const saved: [string, CachedList<Issue>][] = [];
  for (const [key, cached] of [...lists.entries()]) {
    if (!cached.rows.some((r) => r.identifier === issue.identifier)) {
      // A list of the other kind gains it when the new state belongs there.
      const q = queryOf(key);
      if (!change.state || !q || q.tracker !== issue.tracker || q.text) continue;
      const settled = SETTLED_KINDS.includes(change.state.kind);
      if (settled !== q.settled) continue;
      saved.push([key, cached]);
      lists.set(key, { ...cached, rows: [{ ...issue, state: change.state }, ...cached.rows] });
      continue;
    }
    saved.push([key, cached]);
    const q = queryOf(key);
    lists.set(key, { ...cached, rows: applyChange(cached.rows, issue.identifier, change, q && q.tracker === "linear" ? q.settled : null) });
  }
  const detail = issueCaches.details.get(issue.identifier);
  if (detail)
    issueCaches.details.set(issue.identifier, { ...detail, detail: applyChange([detail.detail], issue.identifier, change, null)[0] ?? detail.detail });
  issueCaches.changed();
  return () => {
    for (const [key, cached] of saved) if (lists.has(key)) lists.set(key, cached);
    if (detail && issueCaches.details.has(issue.identifier)) issueCaches.details.set(issue.identifier, detail);
    issueCaches.changed();
  };
}

export function changeIssue(issue: Issue, change: Change, deps: UpdateDeps = liveDeps): Promise<void> {
  const undo = applyEverywhere(issue, change);
  const id = issue.identifier;
  pending.set(id, (pending.get(id) ?? 0) + 1);
  const prev = chains.get(id) ?? Promise.resolve();
  const next = prev.then(async () => {
    try {
      const detail = await deps.update(issue, change);
      const left = (pending.get(id) ?? 1) - 1;
      pending.set(id, left);
      if (left === 0) {
        pending.delete(id);
        issueCaches.clear();
        if (detail && typeof detail === "object") issueCaches.details.set(id, { detail, at: Date.now() });
        issueCaches.changed();
      }
    } catch (e) {
      const left = (pending.get(id) ?? 1) - 1;
      if (left === 0) pending.delete(id);
      else pending.set(id, left);
      undo();
      deps.failed(id, issueErrorText(issueError(e), issue.tracker));
    }
  });
  chains.set(id, next);
  void next.finally(() => {
    if (chains.get(id) === next) chains.delete(id);
  });
  return next;
}
