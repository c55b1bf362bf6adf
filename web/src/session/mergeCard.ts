// What a task's merge card shows: the pull request's state as the marks
// store reads it, when the card shrinks to one line, and why this machine
// cannot merge for a task whose machine is away. Pure; the card draws it.
import { mergeClass, type PrMark } from "../pulls/state";

export const ACCESS_KEPT_MS = 2 * 60_000;
export const ACCESS_UNKNOWN_KEPT_MS = 60_000;
export const SMALL_AFTER_PROMPTS = 3;

export interface CardLook {
  // The state text beside the number; null where the control says enough.
  state: string | null;
  // One line: "Merged #n" or "#n", then the task.
  small: boolean;
  merged: boolean;
  // The merge control is offered.
  mergeable: boolean;
  conflict: boolean;
}

const STATE_TEXTS: Partial<Record<ReturnType<typeof mergeClass>, string>> = {
  merged: "Merged",
  closed: "Closed without merging",
  unknown: "Checking mergeability…",
  behind: "Behind base",
  blocked: "Blocked",
};

// `read`: the marks store has an answer for the card's project, so a
// missing mark means the pull request is not found.
export function cardLook(mark: PrMark | undefined, read: boolean, promptsAfter: number): CardLook {
  const crowded = promptsAfter >= SMALL_AFTER_PROMPTS;
  if (!mark) {
    return { state: read ? null : "Reading status…", small: read || crowded, merged: false, mergeable: !read, conflict: false };
  }
  const kind = mergeClass(mark);
  const merged = kind === "merged";
  return {
    state: STATE_TEXTS[kind] ?? null,
    small: merged || crowded,
    merged,
    mergeable: mark.state === "OPEN",
    conflict: kind === "conflict",
  };
}

export interface MergeAccess {
  canMerge: boolean | null;
  login: string | null;
}

const capitalised = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

// Why this machine cannot merge for `machine` now; null when it can.
// `access` undefined: the check has not answered yet. `loginThere`: the
// GitHub login the task's machine used, when known.
export function cantMergeReason(opts: {
  machine: string;
  repo: string;
  access: MergeAccess | undefined;
  loginThere?: string | null;
  merger?: string;
}): string | null {
  const { machine, repo, access, loginThere } = opts;
  const merger = opts.merger ?? "this machine";
  if (!access) return `Checking whether ${merger} can merge into ${repo}…`;
  if (access.canMerge === null) return `Couldn't check ${merger}'s GitHub access to ${repo}. Merge once ${machine} is back.`;
  if (!access.canMerge) {
    const login = access.login ? ` (${access.login})` : "";
    return `${capitalised(merger)}'s GitHub account${login} can't merge into ${repo}. Merge once ${machine} is back.`;
  }
  if (loginThere && access.login && loginThere !== access.login)
    return `${machine} used GitHub as ${loginThere}, and ${merger} is signed in as ${access.login}. Merge once ${machine} is back.`;
  return null;
}

export function readAccess(answer: unknown): MergeAccess {
  const a = answer && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  return {
    canMerge: typeof a.canMerge === "boolean" ? a.canMerge : null,
    login: typeof a.login === "string" && a.login !== "" ? a.login : null,
  };
}

// Answers of `merge_access` per folder, kept 2 minutes (1 while unknown);
// one question at a time per folder.
export class AccessCache {
  private kept = new Map<string, { access: MergeAccess; at: number }>();
  private asking = new Map<string, Promise<MergeAccess>>();

  constructor(
    private ask: (cwd: string) => Promise<unknown>,
    private now: () => number = () => Date.now(),
  ) {}

  fresh(cwd: string): MergeAccess | undefined {
    const k = this.kept.get(cwd);
    if (!k) return undefined;
    const life = k.access.canMerge === null ? ACCESS_UNKNOWN_KEPT_MS : ACCESS_KEPT_MS;
    return this.now() - k.at < life ? k.access : undefined;
  }

  // A failed question reads as unknown access.
  check(cwd: string, again = false): Promise<MergeAccess> {
    const kept = again ? undefined : this.fresh(cwd);
    if (kept) return Promise.resolve(kept);
    const running = this.asking.get(cwd);
    if (running) return running;
    const question = this.ask(cwd)
      .then(readAccess, () => ({ canMerge: null, login: null }))
      .then((access) => {
        this.kept.set(cwd, { access, at: this.now() });
        return access;
      })
      .finally(() => this.asking.delete(cwd));
    this.asking.set(cwd, question);
    return question;
  }
}

export const MERGE_STILL_RUNNING = "another action on this pull request is still running";

// The card's merge, then what follows it (the settle): a merge that did not
// run because another action on the pull request still does is a failure,
// and nothing follows it.
export async function mergeThenSettle(merge: () => Promise<boolean>, then: () => Promise<unknown> | undefined): Promise<void> {
  if (!(await merge())) throw new Error(MERGE_STILL_RUNNING);
  await then();
}
