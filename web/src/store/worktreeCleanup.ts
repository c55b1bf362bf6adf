// Removing a settled session's worktree: asked by a notice after a settle
// from the list, or by the dialog from a settled session's composer.

import type { SessionIndexItem, WorktreeDisposition } from "./types";
import { errorText } from "./types";
import type { NoticeStore } from "./notices";

// "1 uncommitted file and 2 commits on no other branch"; empty when nothing.
export function lossText(d: Pick<WorktreeDisposition, "changedFiles" | "unpushedCommits">): string {
  const parts: string[] = [];
  if (d.changedFiles > 0) parts.push(`${d.changedFiles} uncommitted ${d.changedFiles === 1 ? "file" : "files"}`);
  if (d.unpushedCommits > 0) {
    parts.push(`${d.unpushedCommits} ${d.unpushedCommits === 1 ? "commit" : "commits"} on no other branch`);
  }
  return parts.join(" and ");
}

export function noticeDetail(loss: string): string {
  return loss ? `${loss} would go with it. The chat stays either way.` : "Nothing unsaved is in it, and the chat stays either way.";
}

export interface DialogText {
  title: string;
  body: string;
  keep: string;
  confirm: string;
}

export function dialogText(name: string, loss: string): DialogText {
  if (loss) {
    return {
      title: "Delete this worktree?",
      body: `${loss} will be deleted with ${name} and its branch. The task and everything it said stay.`,
      keep: "Keep it",
      confirm: "Delete anyway",
    };
  }
  return {
    title: "Delete this worktree?",
    body: `Deletes ${name} and its branch. Nothing unsaved is in it. The task and everything it said stay.`,
    keep: "Keep it",
    confirm: "Delete worktree",
  };
}

// What deleting a session takes with it from its worktree, said under the
// delete's "Are you sure?" (the worktree goes in the background afterwards).
export function deleteNote(name: string, d: WorktreeDisposition): string {
  if (!d.exists) return "";
  const loss = lossText(d);
  return loss ? `${loss} will be deleted with ${name} and its branch.` : `Deletes ${name} and its branch too. Nothing unsaved is in it.`;
}

export interface CleanupDeps {
  call<T>(cmd: string, args: Record<string, unknown>): Promise<T>;
  notices: NoticeStore;
  // May the session be announced now (its project is in the current space).
  mayAnnounce(sessionId: string): boolean;
  titleOf(sessionId: string): string | undefined;
  // The answer of a removal: the session's new item.
  applyRemoved(item: SessionIndexItem | null, sessionId: string): void;
  // Opens the dialog; resolves true when the user confirms.
  askDialog(text: DialogText): Promise<boolean>;
}

export class WorktreeCleanup {
  private running = new Set<string>();
  private removing = new Map<string, Promise<boolean>>();

  constructor(private deps: CleanupDeps) {}

  // The removal itself; one at a time for a session (a second ask shares it).
  remove(sessionId: string, reportFailure = true): Promise<boolean> {
    const pending = this.removing.get(sessionId);
    if (pending) return pending;
    const run = (async () => {
      try {
        const item = await this.deps.call<SessionIndexItem | null>("remove_session_worktree", { sessionId });
        this.deps.applyRemoved(item, sessionId);
        this.deps.notices.dropForSession(sessionId, ["worktree-failed"]);
        return true;
      } catch (err) {
        // Outside the dialog a failed removal says nothing.
        if (reportFailure) {
          this.deps.notices.add({
            sessionId,
            kind: "worktree-failed",
            label: "Worktree cleanup failed",
            detail: errorText(err),
            subject: this.deps.titleOf(sessionId),
          });
        }
        return false;
      } finally {
        this.removing.delete(sessionId);
      }
    })();
    this.removing.set(sessionId, run);
    return run;
  }

  // `known` is what the caller knew of the session before it left the list.
  async start(sessionId: string, mode: "notice" | "dialog", worktreeName: string, known: { title?: string; announce?: boolean } = {}): Promise<void> {
    if (this.running.has(sessionId)) return;
    this.running.add(sessionId);
    try {
      let d: WorktreeDisposition;
      try {
        d = await this.deps.call<WorktreeDisposition>("worktree_disposition", { sessionId });
      } catch {
        return;
      }
      if (!d || !d.exists) {
        await this.remove(sessionId, mode === "dialog");
        return;
      }
      const loss = lossText(d);
      if (mode === "dialog") {
        if (await this.deps.askDialog(dialogText(worktreeName, loss))) await this.remove(sessionId);
        return;
      }
      if (!(known.announce ?? this.deps.mayAnnounce(sessionId))) return;
      this.deps.notices.add({
        sessionId,
        kind: "worktree",
        label: "Delete worktree?",
        subject: known.title ?? this.deps.titleOf(sessionId),
        detail: noticeDetail(loss),
      });
    } finally {
      this.running.delete(sessionId);
    }
  }
}
