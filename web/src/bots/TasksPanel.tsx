// The "Tasks" view of a bot's chat: the bot's tasks grouped by state, each
// row with its face, pull request and menu, and the runs of its chats.
import { useEffect, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { LOCAL } from "../bridge";
import { serverDisplayName, serverList } from "../bridge/servers";
import { relativeAge } from "../frame/format";
import { OlderSubagents } from "../panel/MoreView";
import { useStore } from "../prefs";
import { marksStore } from "../pulls/marks";
import { BADGE_LABELS, badgeOf, repoSlug, sessionBranch, type PrMark } from "../pulls/state";
import { runPrAction } from "../pulls/usePullRequests";
import { mergeAccess } from "../session/mergeAccess";
import { cantMergeReason, MERGE_STILL_RUNNING } from "../session/mergeCard";
import { sessionStore, useSessions } from "../sessions";
import { sameFields } from "../store/select";
import type { SessionStore } from "../store/sessionStore";
import { openTab, tabStore } from "../tabs/tabs";
import { useBots } from ".";
import { BotFace } from "./BotFace";
import { botAt, botChats } from "./bots";
import { fixAskLabel, readFixAsks } from "./stalls";
import { TaskMerge } from "./TaskMerge";
import { botTaskRows, prLabelShown, rowMerge, servingTitle, taskCount, taskGroups, taskState, type TaskRow, type TaskState } from "./tasks";
import "./tasks.css";
import { useDeleteNote } from "../sidebar/useDeleteNote";
import { focusFirstItem, useMenuLayer } from "../frame/menuKeys";

const GROUP_LABELS: Record<string, string | undefined> = { pinned: "Pinned" };

function RowMenu({ store, row, close, toggle }: { store: SessionStore; row: TaskRow; close: () => void; toggle: RefObject<HTMLButtonElement | null> }) {
  const ref = useRef<HTMLDivElement>(null);
  const [confirming, setConfirming] = useState(false);
  const id = row.item.sessionId;
  const running = row.busy;
  const deleteNote = useDeleteNote(store, id, confirming);
  const done = useMenuLayer(ref, close, { toggle });
  // Asked to confirm, the keyboard stays in the menu, on "Cancel".
  useEffect(() => {
    if (confirming) focusFirstItem(ref.current);
  }, [confirming]);
  const run = (fn: () => unknown) => {
    done();
    void fn();
  };
  const item = row.item;
  if (confirming)
    return (
      <div ref={ref} className="tasks-menu" role="menu" tabIndex={-1}>
        <span className="tasks-menu-note">Are you sure?</span>
        {deleteNote && <span className="tasks-menu-note">{deleteNote}</span>}
        <button type="button" role="menuitem" onClick={() => setConfirming(false)}>
          Cancel
        </button>
        <button type="button" role="menuitem" className="tasks-danger" disabled={deleteNote === null} onClick={() => run(() => store.deleteSession(id))}>
          Delete
        </button>
      </div>
    );
  return (
    <div ref={ref} className="tasks-menu" role="menu" tabIndex={-1} aria-label="Task menu">
      <button type="button" role="menuitem" disabled={running} onClick={() => run(() => store.fork(id, true))}>
        Fork in new worktree
      </button>
      <button type="button" role="menuitem" disabled={running} onClick={() => run(() => store.fork(id, false))}>
        Fork here
      </button>
      <button type="button" role="menuitem" onClick={() => run(() => store.detach(id))}>
        {row.nested ? "Detach from parent" : "Detach from bot"}
      </button>
      {!running && (
        <button type="button" role="menuitem" onClick={() => run(() => store.settle(id))}>
          Settle
        </button>
      )}
      <button type="button" role="menuitem" onClick={() => run(() => store.setFlags(id, item.aside ? { aside: false } : { aside: true, pinned: false }))}>
        {item.aside ? "Bring back" : "Set aside"}
      </button>
      <button
        type="button"
        role="menuitem"
        onClick={() => run(() => store.setFlags(id, item.pinned ? { pinned: false } : item.aside ? { pinned: true, aside: false } : { pinned: true }))}
      >
        {item.pinned ? "Unpin" : "Pin"}
      </button>
      <button type="button" role="menuitem" className="tasks-danger" onClick={() => setConfirming(true)}>
        Delete
      </button>
    </div>
  );
}

export function TaskLine({
  store,
  row,
  state,
  pr,
  chatId,
  now,
}: {
  store: SessionStore;
  row: TaskRow;
  state: TaskState;
  pr: PrMark | undefined;
  chatId: string;
  now: number;
}) {
  const [menu, setMenu] = useState(false);
  const more = useRef<HTMLButtonElement>(null);
  const servers = useStore(serverList);
  const item = row.item;
  const machine = store.serverOf(item.sessionId);
  const badge = pr ? badgeOf(pr) : null;
  const fix = readFixAsks()[item.sessionId];
  // A task whose machine is away merges from here, through its repository,
  // only when this machine's GitHub account may merge there.
  const awayNote = machine !== LOCAL ? store.awayNote(machine) : null;
  const repo = pr ? repoSlug(pr.url) : null;
  const machineName = serverDisplayName(machine, servers, navigator.platform);
  const asks = state === "ready" && awayNote !== null && repo !== null;
  const [access, setAccess] = useState(() => (asks ? mergeAccess.fresh(`github:${repo}`) : undefined));
  useEffect(() => {
    if (!asks) return;
    let gone = false;
    void mergeAccess.check(`github:${repo}`).then((a) => !gone && setAccess(a));
    return () => {
      gone = true;
    };
  }, [asks, repo]);
  const mergeable = rowMerge(state, pr, awayNote === null ? null : { machine: machineName, note: awayNote, access });
  const merge = async () => {
    if (!pr) return;
    let folder = item.cwd;
    if (awayNote !== null && repo) {
      const now = await mergeAccess.check(`github:${repo}`, true);
      setAccess(now);
      const refused = cantMergeReason({ machine: machineName, repo, access: now });
      if (refused) throw new Error(refused);
      folder = `github:${repo}`;
    }
    if (!(await runPrAction(folder, item.projectPath, "merge", pr.number, "squash"))) throw new Error(MERGE_STILL_RUNNING);
  };
  const open = (own: boolean) => {
    if (own) store.select(item.sessionId);
    else {
      tabStore.update(chatId, (s) => openTab(s, `task:${item.sessionId}`));
      store.prefetch(item.sessionId);
    }
  };
  return (
    <li className="tasks-row" data-task={item.sessionId} data-state={state} data-aside={item.aside || undefined}>
      <div
        className="tasks-line"
        role="button"
        tabIndex={0}
        onClick={(e) => open(e.metaKey || e.ctrlKey)}
        onKeyDown={(e) => e.key === "Enter" && open(e.metaKey || e.ctrlKey)}
      >
        <span className="tasks-lead">
          {row.busy && !row.asking ? (
            <span className="tasks-working" aria-label="Working" title="Working" />
          ) : row.background ? (
            <span className="tasks-background" aria-label="Background runs" title="Background runs" />
          ) : (
            <BotFace seed={item.sessionId} size={16} />
          )}
        </span>
        <span className="tasks-title" data-asking={row.asking || undefined}>
          {item.title || "Task"}
          {row.asking && <span className="sr-only"> Waiting for you</span>}
        </span>
        <button
          ref={more}
          type="button"
          className="tasks-more"
          aria-label="More"
          title="More"
          aria-haspopup="menu"
          aria-expanded={menu}
          onClick={(e) => {
            e.stopPropagation();
            setMenu(!menu);
          }}
        >
          ⋯
        </button>
        {pr?.state === "MERGED" && !row.busy && (
          <button
            type="button"
            className="tasks-settle"
            onClick={(e) => {
              e.stopPropagation();
              void store.settle(item.sessionId);
            }}
          >
            Settle
          </button>
        )}
        {machine !== LOCAL && <span className="tasks-machine">{`Runs on ${serverDisplayName(machine, servers, navigator.platform)}`}</span>}
        {row.serving.length > 0 && (
          <span className="tasks-port" title={servingTitle(row.serving)}>
            :{row.serving[0]}
          </span>
        )}
        {pr && badge && prLabelShown(pr) && <span className="tasks-pr-label">{BADGE_LABELS[badge]}</span>}
        {pr && badge && (
          <a
            className="tasks-pr"
            data-badge={badge}
            href={pr.url}
            target="_blank"
            rel="noreferrer noopener"
            title={`Pull request #${pr.number} · ${BADGE_LABELS[badge].toLowerCase()}`}
            onClick={(e) => e.stopPropagation()}
          >
            #{pr.number}
          </a>
        )}
        {mergeable && <TaskMerge blocked={mergeable.blocked} merge={merge} />}
      </div>
      {fix && (
        <div className="tasks-fix">
          {fixAskLabel(fix.status)} · {relativeAge(fix.at, now)}
        </div>
      )}
      {menu && <RowMenu store={store} row={row} close={() => setMenu(false)} toggle={more} />}
    </li>
  );
}

// The rows of a bot chat's tasks: the tasks of all the bot's chats.
function useTaskRows(sessionId: string): { rows: TaskRow[]; chatIds: string[] } {
  const store = sessionStore;
  const bots = useBots();
  const { items, chat, asking } = useSessions((s) => ({ items: s.visibleItems(), chat: s.find(sessionId), asking: s.asking() }), sameFields);
  const bot = chat ? botAt(bots, chat.cwd) : undefined;
  const chats = bot ? botChats(items, bot).map((c) => c.sessionId) : [];
  const chatIds = chats.includes(sessionId) ? chats : [...chats, sessionId];
  const rows = botTaskRows(items, chatIds, {
    status: (i) => store.statusOf(i),
    asking,
    background: (id) => (store.liveStore.tasks.get(id) ?? []).length > 0,
    serving: (id) => store.liveStore.serving.get(id) ?? [],
  });
  return { rows, chatIds };
}

export function useTaskCount(sessionId: string): number {
  return taskCount(useTaskRows(sessionId).rows);
}

export function TasksPanel({ sessionId }: { sessionId: string }) {
  const store = sessionStore;
  useSyncExternalStore(marksStore.subscribe, marksStore.getVersion, marksStore.getVersion);
  const { rows, chatIds } = useTaskRows(sessionId);
  const projects = [...new Set(rows.map((r) => r.item.projectPath))].sort().join("\n");
  useEffect(() => marksStore.watch(projects ? projects.split("\n") : []), [projects]);
  const prOf = (r: TaskRow) => marksStore.markFor(r.item.projectPath, sessionBranch(r.item));
  const stateOf = (r: TaskRow) => taskState(r, prOf(r));
  const groups = taskGroups(rows, stateOf);
  const now = Date.now();
  const live = rows.filter((r) => r.busy || r.background).map((r) => r.item.sessionId);
  return (
    <div className="tasks-panel">
      {rows.length === 0 ? (
        <p className="panel-empty">Nothing handed off yet. Work this bot starts shows up here.</p>
      ) : (
        groups.map((g) => (
          <section key={g.key} className="tasks-group" data-group={g.key} aria-label={GROUP_LABELS[g.key] ?? undefined}>
            {GROUP_LABELS[g.key] && <h4 className="tasks-group-title">{GROUP_LABELS[g.key]}</h4>}
            <ul className="tasks-list">
              {g.rows.map((r) => (
                <TaskLine key={r.item.sessionId} store={store} row={r} state={stateOf(r)} pr={prOf(r)} chatId={sessionId} now={now} />
              ))}
            </ul>
          </section>
        ))
      )}
      <OlderSubagents sessionId={sessionId} also={chatIds.filter((c) => c !== sessionId)} live={live} shown={new Set()} />
    </div>
  );
}
