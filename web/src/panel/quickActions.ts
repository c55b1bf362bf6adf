// The quick actions above the composer: the user's list under `ulo.handoff`
// (built-in entries switched on or off, custom ones with their prompt) and the
// conditions under which each one shows.

export type BuiltinId = "commit" | "pr" | "runServer";

export const BUILTINS: Record<BuiltinId, { label: string; prompt: string }> = {
  commit: { label: "Commit", prompt: "commit your changes" },
  pr: { label: "Create PR", prompt: "create a PR" },
  runServer: { label: "Run server", prompt: "start the dev server in the background" },
};
const BUILTIN_ORDER: BuiltinId[] = ["commit", "pr", "runServer"];

export type HandoffEntry = { kind: "builtin"; id: BuiltinId; on: boolean } | { kind: "custom"; id: string; label: string; prompt: string };

export interface QuickAction {
  id: string;
  label: string;
  prompt: string;
  builtin: BuiltinId | null;
}

// Own keys only: "toString" and the like are no built-in.
const isBuiltin = (id: unknown): id is BuiltinId => typeof id === "string" && Object.hasOwn(BUILTINS, id);

// The stored list as it is read: records only, ids neither empty nor repeated,
// no unknown built-in and no custom entry under a built-in's id, the missing
// built-ins appended switched on.
export function readHandoff(stored: unknown): HandoffEntry[] {
  const list = Array.isArray(stored) ? stored : [];
  const seen = new Set<string>();
  const out: HandoffEntry[] = [];
  for (const raw of list) {
    if (!raw || typeof raw !== "object" || Array.isArray(raw)) continue;
    const e = raw as Record<string, unknown>;
    const id = typeof e.id === "string" ? e.id : "";
    if (!id || seen.has(id)) continue;
    if (e.kind === "builtin") {
      if (!isBuiltin(id)) continue;
      out.push({ kind: "builtin", id, on: e.on !== false });
    } else if (e.kind === "custom") {
      if (isBuiltin(id)) continue;
      out.push({ kind: "custom", id, label: typeof e.label === "string" ? e.label : "", prompt: typeof e.prompt === "string" ? e.prompt : "" });
    } else continue;
    seen.add(id);
  }
  for (const id of BUILTIN_ORDER) if (!seen.has(id)) out.push({ kind: "builtin", id, on: true });
  return out;
}

export function customLabel(label: string, prompt: string): string {
  return label.trim() || prompt.trim().split(/\s+/).slice(0, 3).join(" ");
}

export interface ActionFacts {
  selected: boolean;
  botChat: boolean;
  // From `work_status`; null while unknown.
  uncommitted: boolean | null;
  onDefaultBranch: boolean | null;
  // Changes or commits ahead of the base; null when the count is unknown.
  ahead: boolean | null;
  pullRequest: boolean;
}

// What `work_status` answers for the folder, as far as the actions read it.
export interface WorkStatus {
  branch?: string | null;
  defaultBranch?: string | null;
  dirty?: boolean;
  aheadOfBase?: number | null;
}

// The facts from the folder's work status and the branch's pull-request
// mark, which counts in any state: a merged or closed request exists too.
export function actionFacts(selected: boolean, botChat: boolean, work: WorkStatus | null, mark: { state: string } | null | undefined): ActionFacts {
  return {
    selected,
    botChat,
    uncommitted: work ? !!work.dirty : null,
    onDefaultBranch: work?.branch && work.defaultBranch ? work.branch === work.defaultBranch : null,
    ahead: work ? (typeof work.aheadOfBase === "number" ? work.aheadOfBase > 0 || !!work.dirty : null) : null,
    pullRequest: !!mark,
  };
}

// Built-ins that are on and apply, then the custom ones.
export function quickActions(entries: HandoffEntry[], f: ActionFacts): QuickAction[] {
  if (f.botChat) return [];
  const applies: Record<BuiltinId, boolean> = {
    runServer: f.selected,
    commit: f.uncommitted === true,
    pr: f.onDefaultBranch === false && f.ahead !== false && !f.pullRequest,
  };
  const out: QuickAction[] = [];
  for (const e of entries) {
    if (e.kind === "builtin" && e.on && applies[e.id]) out.push({ id: e.id, ...BUILTINS[e.id], builtin: e.id });
  }
  for (const e of entries) {
    if (e.kind === "custom" && f.selected && e.prompt.trim() !== "") {
      out.push({ id: e.id, label: customLabel(e.label, e.prompt), prompt: e.prompt, builtin: null });
    }
  }
  return out;
}

// The feature use a click records.
export function handoffFeature(action: QuickAction): string {
  return action.builtin ? `handoff_${action.builtin}` : "handoff_custom";
}
