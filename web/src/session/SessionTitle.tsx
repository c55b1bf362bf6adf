// The open session's tab in the title bar (rename in place) and its
// branch chip.
import { useRef, useState, type KeyboardEvent } from "react";

import { useBots } from "../bots";
import { botAt } from "../bots/bots";
import { copyText } from "../frame/copy";
import { serverDisplayName, serverList } from "../bridge/servers";
import { readPref, useStore } from "../prefs";
import { sessionStore, useSessions } from "../sessions";
import { sameFields } from "../store/select";
import type { SessionStore } from "../store/sessionStore";
import type { SessionIndexItem, SplitGroup } from "../store/types";

const AGAIN_MS = 400;

export function groupOf(sessionId: string, groups: SplitGroup[]): SplitGroup | undefined {
  return groups.find((g) => Array.isArray(g.columns) && g.columns.some((c) => Array.isArray(c) && c.includes(sessionId)));
}

// A bot's chat is named by its bot: its folder is no project and its title
// is only the first prompt.
export function tabTitle(item: SessionIndexItem, opts: { projectName?: string; filtered: boolean; group?: SplitGroup; botName?: string }): string {
  if (opts.group) return `Group ${opts.group.id}`;
  if (opts.botName) return opts.botName;
  const title = item.title || "New task";
  if (opts.filtered || !opts.projectName) return title;
  return `${opts.projectName} / ${title}`;
}

export function branchLabel(branch: string): string {
  return branch.replace(/^worktree-/, "");
}

export function isWorktreeDir(cwd: string): boolean {
  return cwd.replace(/\\/g, "/").includes("/.claude/worktrees/");
}

function projectName(store: SessionStore, item: SessionIndexItem): string | undefined {
  const p = store.allProjects().find((x) => x.path === item.projectPath);
  if (p?.name) return p.name;
  const parts = (item.projectPath ?? "").split(/[\\/]+/).filter(Boolean);
  return parts[parts.length - 1];
}

// A fork, drawn: no font here has a worktree glyph.
function WorktreeMark() {
  return (
    <svg className="st-worktree" viewBox="0 0 12 12" width="12" height="12" aria-hidden="true">
      <path d="M3.5 2.5v7M8.5 2.5v1.5c0 2-5 2-5 4" fill="none" stroke="currentColor" strokeWidth="1.2" strokeLinecap="round" />
      <circle cx="3.5" cy="2.5" r="1.3" fill="currentColor" />
      <circle cx="8.5" cy="2.5" r="1.3" fill="currentColor" />
      <circle cx="3.5" cy="9.5" r="1.3" fill="currentColor" />
    </svg>
  );
}

export function BranchChip({ item }: { item: SessionIndexItem }) {
  const [copied, setCopied] = useState(false);
  if (!item.branch) return null;
  const worktree = isWorktreeDir(item.cwd ?? "");
  const tip = `${worktree ? "Worktree" : "Branch"} · click to copy the working directory`;
  return (
    <button
      type="button"
      className="st-branch"
      title={copied ? "Copied" : tip}
      aria-label={`Copy the working directory, ${item.cwd}`}
      data-copied={copied ? "" : undefined}
      onClick={() => void copyText(item.cwd, setCopied)}
    >
      {worktree && <WorktreeMark />}
      <span className="st-branch-name">{branchLabel(item.branch)}</span>
      {copied && (
        <span className="st-copied" role="status">
          Copied
        </span>
      )}
    </button>
  );
}

export function SessionTitle() {
  const store = sessionStore;
  const { id, item, running } = useSessions((s) => {
    const id = s.selectionStore.selected;
    const item = (id ? s.find(id) : undefined) ?? (id ? s.transcriptStore.transcripts.get(id)?.item : undefined);
    // The projects give the title its project's name.
    return { id, item, running: !!item && s.statusOf(item) === "in_progress", projects: s.allProjects() };
  }, sameFields);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState("");
  const lastSelect = useRef(0);
  const servers = useStore(serverList);
  const bots = useBots();
  if (!id || !item) return null;
  const groups = readPref<SplitGroup[]>("ulo.splitGroups", []);
  const group = groupOf(id, groups);
  const filtered = readPref<string | null>("ulo.projectFilter", null) !== null;
  const title = tabTitle(item, { projectName: projectName(store, item), filtered, group, botName: botAt(bots, item.cwd)?.name });
  const editable = !group && !item.botId && item.botChat !== true;
  const server = store.serverOf(id);
  const startEdit = () => {
    if (!editable) return;
    setDraft(item.title);
    setEditing(true);
  };
  const finish = (save: boolean) => {
    setEditing(false);
    if (save && draft.trim() !== "" && draft.trim() !== item.title) void store.rename(id, draft);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      finish(true);
    } else if (e.key === "Escape") {
      // The field's own Escape: the window's handler leaves it alone.
      e.preventDefault();
      e.stopPropagation();
      finish(false);
    }
  };
  return (
    <div className="st-tab-row">
      <div className="st-tab" data-running={running ? "" : undefined}>
        {editing ? (
          <input
            className="st-edit"
            aria-label="Session title"
            value={draft}
            autoFocus
            onFocus={(e) => e.currentTarget.select()}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={onKey}
            onBlur={() => finish(false)}
          />
        ) : (
          <button
            type="button"
            className="st-title"
            data-testid="session-tab"
            onClick={() => {
              const now = Date.now();
              if (now - lastSelect.current <= AGAIN_MS) startEdit();
              lastSelect.current = now;
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                startEdit();
              }
            }}
          >
            {running && <span className="tl-working-dot" aria-label="working" />}
            <span className="st-title-text">{title}</span>
            {server !== "local" && <span className="st-machine">{serverDisplayName(server, servers, navigator.platform)}</span>}
          </button>
        )}
      </div>
      <BranchChip item={item} />
    </div>
  );
}
