// What a row's menu offers, and the flag changes its actions send.

import type { FlagChange, SessionIndexItem, SessionStatus } from "../store/types";

export type { FlagChange };

// Pinning a row that is set aside also brings it back.
export function pinChange(item: SessionIndexItem): FlagChange {
  if (item.aside && !item.pinned) return { pinned: true, aside: false };
  return { pinned: !item.pinned };
}

export const asideChange: FlagChange = { aside: true, pinned: false };
export const bringBackChange: FlagChange = { aside: false };

export interface BotChoice {
  id: string;
  name: string;
  server: string;
  machineName?: string;
}

export interface MenuContext {
  status: SessionStatus;
  // Pinned only through an ancestor, not by its own flag.
  pinnedByAncestor: boolean;
  parentInList: boolean;
  insideBotFolder: boolean;
  bots: BotChoice[];
}

export type MenuEntry =
  | { id: "fork"; label: "Fork"; disabled: boolean; choices: { id: "fork-worktree" | "fork-here"; label: string; key: string }[] }
  | { id: "pin"; label: "Pin" | "Unpin" }
  | { id: "aside"; label: "Set aside" | "Bring back" }
  | { id: "unread"; label: "Mark unread" }
  | { id: "detach"; label: "Detach from parent" }
  | { id: "attach"; label: string; bots: BotChoice[] }
  | { id: "delete"; label: "Delete" };

export function rowMenu(item: SessionIndexItem, ctx: MenuContext): MenuEntry[] {
  const settled = item.archived;
  const running = ctx.status === "in_progress";
  const out: MenuEntry[] = [
    {
      id: "fork",
      label: "Fork",
      disabled: running,
      choices: [
        { id: "fork-worktree", label: "Fork in new worktree", key: "1" },
        { id: "fork-here", label: "Fork here", key: "2" },
      ],
    },
  ];
  if (!settled && !(ctx.pinnedByAncestor && !item.pinned)) {
    out.push({ id: "pin", label: item.pinned ? "Unpin" : "Pin" });
  }
  if (!settled) out.push({ id: "aside", label: item.aside ? "Bring back" : "Set aside" });
  if (ctx.status === "idle" && !settled && !item.forkFrom) {
    out.push({ id: "unread", label: "Mark unread" });
  }
  if (ctx.parentInList) out.push({ id: "detach", label: "Detach from parent" });
  if (!settled && !ctx.insideBotFolder && ctx.bots.length > 0) {
    const local = ctx.bots.filter((b) => b.server === "local");
    const other = ctx.bots.filter((b) => b.server !== "local");
    const bots = [...local, ...other];
    out.push({
      id: "attach",
      label: bots.length === 1 ? `Attach to ${bots[0].name}` : "Attach to bot",
      bots,
    });
  }
  out.push({ id: "delete", label: "Delete" });
  return out;
}

// The hover button: never while the session runs.
export function settleButton(item: SessionIndexItem, status: SessionStatus): "Settle" | "Unsettle" | null {
  if (status === "in_progress") return null;
  return item.archived ? "Unsettle" : "Settle";
}
