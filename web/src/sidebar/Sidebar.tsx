// The left column: the task list in its sections, its toggles and search.

import {
  memo,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
  type RefObject,
} from "react";

import { PREFS, readPref, usePref, useStore, writePref } from "../prefs";
import { navigation, openMainView } from "../frame/navigation";
import { sessionStore, useSessions } from "../sessions";
import { sameFields } from "../store/select";
import type { SessionStore } from "../store/sessionStore";
import { LOCAL, type SessionIndexItem, type SessionStatus } from "../store/types";
import { asideChange, bringBackChange, pinChange, rowMenu, settleButton, type MenuEntry } from "./menu";
import {
  buildSections,
  draftLabel,
  draftSections,
  emptyText,
  groupingKey,
  inside,
  isPinned,
  MORE_WITHIN_PX,
  projectHeading,
  SETTLED_PAGE,
  showsChecksSpinner,
  settledRowsDrawn,
  type Row,
  type Section,
} from "./sections";
import { throwConfetti } from "../frame/confetti";
import { lastSegment, relativeAge } from "../frame/format";
import { playTick } from "../frame/sounds";
import { FILTER_MENU_AT, stepProjectFilter, type StepState } from "./filterStep";
import { PickMenu } from "./PickMenu";
import { useSwipe } from "../panel/swipe";
import { useOnRail } from "../frame/SidebarPane";
import { letterOf } from "./rail";
import { dragging, readGroups, SESSION_DRAG_TYPE, splitGroupsStore } from "./splitStore";
import { openDraft } from "../composer/drafts";
import { openNewTask } from "../composer/openNewTask";
import { giveFocusBack } from "../frame/keyboardFocus";
import { useRovingFocus } from "../frame/roving";
import { KeyHint, registry, useDigitFamily, useDigitHints, useShortcut, useShortcutLabel } from "../shortcuts";
import { searchRequests } from "../shortcuts/FrameShortcuts";
import { holdsChordModifiers, jumpDigit, stepRow, stepSection } from "../shortcuts/steps";
import { marksStore } from "../pulls/marks";
import { BADGE_LABELS, BADGE_TONES, badgeOf, prTooltip, sessionBranch } from "../pulls/state";
import { useBots } from "../bots";
import { botChats, machineOf, type Bot } from "../bots/bots";
import { openNewBot } from "../bots/dialogs";
import { serverDisplayName, serverList } from "../bridge/servers";
import { BotRows } from "./BotRows";
import "./sidebar.css";
import { useDeleteNote } from "./useDeleteNote";
import { focusFirstItem, useMenuKeys, useMenuLayer } from "../frame/menuKeys";

const ROW_INDENT = 12;
const ROW_PAD = 8;

function startOfToday(now: number): number {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

function heading(section: Section, store: SessionStore, filtered: boolean): string | null {
  if (section.kind === "pinned") return "Pinned";
  if (section.kind === "group") return `Group ${section.id}`;
  if (section.kind === "project" && !filtered) {
    return store.allProjects().find((p) => p.path === section.projectPath)?.name ?? lastSegment(section.projectPath);
  }
  return null;
}

// A project heading's text with the machine of a project that is not this one's.
function ProjectHeadingText({ store, projectPath, name }: { store: SessionStore; projectPath: string; name: string }) {
  const server = store.listStore.projectServer(projectPath);
  const machine = server === LOCAL ? null : serverDisplayName(server, serverList.get(), navigator.platform);
  const { text, disconnected } = projectHeading(name, machine, store.awayNote(server) !== null);
  return (
    <>
      {text}
      {disconnected && <span className="sb-heading-away"> disconnected</span>}
    </>
  );
}

function Guides({ row }: { row: Row }) {
  if (row.depth === 0) return null;
  const lines = [];
  for (let k = 0; k < row.depth; k++) {
    const x = ROW_PAD + k * ROW_INDENT + 5;
    const elbow = k === row.depth - 1;
    if (elbow) {
      lines.push(<span key={`e${k}`} className="sb-guide sb-guide-elbow" style={{ left: x }} />);
      if (row.guides[k]) lines.push(<span key={`c${k}`} className="sb-guide sb-guide-on" style={{ left: x }} />);
    } else if (row.guides[k]) {
      lines.push(<span key={`v${k}`} className="sb-guide sb-guide-full" style={{ left: x }} />);
    }
  }
  return <>{lines}</>;
}

// A menu entry with a sub-menu ("Fork", "Attach to bot"), shown on hover or a
// pick of the entry; the keys 1 and 2 of "Fork" are the row menu's.
function SubMenuItem({
  label,
  disabled = false,
  open,
  setOpen,
  children,
}: {
  label: string;
  disabled?: boolean;
  open: boolean;
  setOpen: (open: boolean) => void;
  children: ReactNode;
}) {
  const [hovered, setHovered] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const shown = open && !disabled;
  useMenuKeys({ open: shown, setOpen, box, menu, button, focus: !hovered });
  return (
    <div
      ref={box}
      className="sb-sub"
      onPointerEnter={() => {
        if (disabled || open) return;
        setHovered(true);
        setOpen(true);
      }}
    >
      <button
        ref={button}
        type="button"
        role="menuitem"
        aria-haspopup="menu"
        aria-expanded={shown}
        disabled={disabled}
        onClick={() => {
          setHovered(false);
          // Shown already by hovering: the pick takes the keyboard into it.
          if (shown) focusFirstItem(menu.current);
          else setOpen(true);
        }}
      >
        {label}
      </button>
      {shown && (
        <div ref={menu} className="sb-submenu" role="menu" aria-label={label}>
          {children}
        </div>
      )}
    </div>
  );
}

interface MenuState {
  sessionId: string;
  x: number;
  y: number;
}

export function RowMenu({
  store,
  item,
  status,
  entries,
  at,
  close,
  bots,
}: {
  store: SessionStore;
  item: SessionIndexItem;
  status: SessionStatus;
  entries: MenuEntry[];
  at: MenuState;
  close: () => void;
  bots: Bot[];
}) {
  const [forkOpen, setForkOpen] = useState(false);
  const [attachOpen, setAttachOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const done = useMenuLayer(ref, close);
  // Asked to confirm, the keyboard stays in the menu, on "Cancel".
  useEffect(() => {
    if (confirming) focusFirstItem(ref.current);
  }, [confirming]);
  // Opened near the window's edge, the menu moves in so all of it shows.
  const [place, setPlace] = useState({ left: at.x, top: at.y });
  useLayoutEffect(() => {
    const r = ref.current?.getBoundingClientRect();
    if (!r) return;
    setPlace({
      left: Math.max(4, Math.min(at.x, window.innerWidth - r.width - 4)),
      top: Math.max(4, Math.min(at.y, window.innerHeight - r.height - 4)),
    });
  }, [at.x, at.y, confirming, forkOpen, attachOpen]);
  const id = item.sessionId;
  const deleteNote = useDeleteNote(store, id, confirming);
  const run = (fn: () => unknown) => {
    done();
    void fn();
  };
  const onKey = (e: ReactKeyboardEvent) => {
    if (forkOpen && (e.key === "1" || e.key === "2")) run(() => store.fork(id, e.key === "1"));
  };
  return (
    <div ref={ref} className="sb-menu" role="menu" tabIndex={-1} style={place} onKeyDown={onKey} data-status={status}>
      {confirming ? (
        <div className="sb-confirm">
          <p>Are you sure?</p>
          {deleteNote && <p className="sb-confirm-note">{deleteNote}</p>}
          <div className="sb-confirm-buttons">
            <button type="button" role="menuitem" onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button type="button" role="menuitem" className="sb-danger" disabled={deleteNote === null} onClick={() => run(() => store.deleteSession(id))}>
              Delete
            </button>
          </div>
        </div>
      ) : (
        entries.map((entry) => {
          switch (entry.id) {
            case "fork":
              return (
                <SubMenuItem
                  key="fork"
                  label={entry.label}
                  disabled={entry.disabled}
                  open={forkOpen}
                  setOpen={(o) => {
                    setForkOpen(o);
                    if (o) setAttachOpen(false);
                  }}
                >
                  {entry.choices.map((c) => (
                    <button key={c.id} type="button" role="menuitem" onClick={() => run(() => store.fork(id, c.id === "fork-worktree"))}>
                      {c.label}
                      <kbd>{c.key}</kbd>
                    </button>
                  ))}
                </SubMenuItem>
              );
            case "pin":
              return (
                <button key="pin" type="button" role="menuitem" onClick={() => run(() => store.setFlags(id, pinChange(item)))}>
                  {entry.label}
                </button>
              );
            case "aside":
              return (
                <button key="aside" type="button" role="menuitem" onClick={() => run(() => store.setFlags(id, item.aside ? bringBackChange : asideChange))}>
                  {entry.label}
                </button>
              );
            case "unread":
              return (
                <button key="unread" type="button" role="menuitem" onClick={() => run(() => store.markUnread(id))}>
                  {entry.label}
                </button>
              );
            case "detach":
              return (
                <button key="detach" type="button" role="menuitem" onClick={() => run(() => store.detach(id))}>
                  {entry.label}
                </button>
              );
            case "attach": {
              const attach = (botId: string) => {
                const bot = bots.find((b) => b.id === botId);
                if (bot) run(() => store.attach(id, bot.id, machineOf(bot)));
              };
              if (entry.bots.length === 1)
                return (
                  <button key="attach" type="button" role="menuitem" onClick={() => attach(entry.bots[0].id)}>
                    {entry.label}
                  </button>
                );
              return (
                <SubMenuItem
                  key="attach"
                  label={entry.label}
                  open={attachOpen}
                  setOpen={(o) => {
                    setAttachOpen(o);
                    if (o) setForkOpen(false);
                  }}
                >
                  {entry.bots.map((b) => (
                    <button key={b.id} type="button" role="menuitem" onClick={() => attach(b.id)}>
                      {b.machineName ? `${b.name} - ${b.machineName}` : b.name}
                    </button>
                  ))}
                </SubMenuItem>
              );
            }
            case "delete":
              return (
                <button key="delete" type="button" role="menuitem" className="sb-danger" onClick={() => setConfirming(true)}>
                  {entry.label}
                </button>
              );
          }
        })
      )}
    </div>
  );
}

interface RowProps {
  store: SessionStore;
  row: Row;
  section: Section;
  asking: boolean;
  status: SessionStatus;
  selected: boolean;
  now: number;
  openMenu: (m: MenuState) => void;
  digit: string | null;
  // The marks store's version: a row's pull-request badge follows it.
  marks: number;
  // Why its machine is not heard now: the row shows the last known state.
  away: string | null;
}

// A row draws again only when what it shows changed: with a long list, a
// live event of one session leaves the others alone.
const sameRow = (a: RowProps, b: RowProps) =>
  a.row.item === b.row.item &&
  a.row.depth === b.row.depth &&
  a.row.opens === b.row.opens &&
  a.row.guides.join() === b.row.guides.join() &&
  a.section.kind === b.section.kind &&
  (a.section.kind !== "stage" || b.section.kind !== "stage" || a.section.state === b.section.state) &&
  a.asking === b.asking &&
  a.status === b.status &&
  a.selected === b.selected &&
  a.now === b.now &&
  a.openMenu === b.openMenu &&
  a.digit === b.digit &&
  a.marks === b.marks &&
  a.away === b.away &&
  a.store === b.store;

// The badge of the task's pull request, when its branch has one.
function PrBadge({ item }: { item: SessionIndexItem }) {
  const mark = marksStore.markFor(item.projectPath, sessionBranch(item));
  if (!mark) return null;
  const badge = badgeOf(mark);
  return (
    <span className="sb-pr" data-badge={badge} data-tone={BADGE_TONES[badge]} title={prTooltip(mark)}>
      {BADGE_LABELS[badge]}
    </span>
  );
}

export const SessionRow = memo(function SessionRow({ store, row, section, asking, status, selected, now, openMenu, digit, away }: RowProps) {
  const { item } = row;
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (selected) ref.current?.scrollIntoView({ block: "nearest" });
  }, [selected]);
  const settle = settleButton(item, status);
  const dim =
    section.kind === "stage" && section.state === "aside"
      ? "aside"
      : away !== null
        ? "away"
        : item.archived && Date.parse(item.modified) < startOfToday(now)
          ? "old"
          : undefined;
  const mark = asking ? "Waiting for you" : status === "completed" ? "Unread" : null;
  const onSettle = async (e: React.MouseEvent<HTMLButtonElement>) => {
    e.stopPropagation();
    if (item.archived) {
      await store.unsettle(item.sessionId);
      return;
    }
    const r = e.currentTarget.getBoundingClientRect();
    if (await store.settle(item.sessionId)) throwConfetti(r.left + r.width / 2, r.top + r.height / 2);
  };
  return (
    <div
      ref={ref}
      className="sb-row"
      role="button"
      data-session={item.sessionId}
      data-selected={selected || undefined}
      data-dim={dim}
      data-status={status}
      data-away={away !== null || undefined}
      title={item.title}
      style={{ paddingLeft: ROW_PAD + row.depth * ROW_INDENT }}
      onClick={() => store.select(item.sessionId)}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
        // The opened task takes the focus into its composer: the key ends here,
        // so no line break follows it there.
        e.preventDefault();
        store.select(item.sessionId);
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        openMenu({ sessionId: item.sessionId, x: e.clientX, y: e.clientY });
      }}
      onPointerEnter={() => store.prefetch(item.sessionId)}
      onPointerLeave={() => store.cancelPrefetch(item.sessionId)}
      draggable
      onDragStart={(e) => {
        dragging.sessionId = item.sessionId;
        e.dataTransfer.setData(SESSION_DRAG_TYPE, item.sessionId);
        e.dataTransfer.effectAllowed = "move";
      }}
      onDragEnd={() => (dragging.sessionId = null)}
    >
      {mark && <span className="sb-mark" data-mark={mark} title={mark} aria-label={mark} />}
      <Guides row={row} />
      {digit !== null && (
        <kbd className="sb-digit" aria-hidden="true">
          {digit}
        </kbd>
      )}
      <PrBadge item={item} />
      <span className="sb-title">{item.title || "New task"}</span>
      <span className="sb-right">
        {away !== null && <span className="sb-away" role="img" title={away} aria-label={away} />}
        {showsChecksSpinner(section, marksStore.prInfo(item.projectPath, sessionBranch(item))) && (
          <span className="sb-checks" role="img" title="Checks running" aria-label="Checks running" />
        )}
        {status === "in_progress" ? (
          <span className="sb-working" aria-label="Working" title="Working">
            Working
          </span>
        ) : (
          <span className="sb-age">{relativeAge(Date.parse(item.modified), now)}</span>
        )}
      </span>
      <span className="sb-hover">
        <button
          type="button"
          className="sb-more"
          aria-label="More"
          title="More"
          onClick={(e) => {
            e.stopPropagation();
            const r = e.currentTarget.getBoundingClientRect();
            openMenu({ sessionId: item.sessionId, x: r.left, y: r.bottom });
          }}
        >
          ⋯
        </button>
        {settle && (
          <button type="button" className="sb-settle" aria-label={settle} title={settle} onClick={onSettle}>
            {settle}
          </button>
        )}
      </span>
    </div>
  );
}, sameRow);

// While the modifiers of the row steps are held, the neighbours of the
// selected row are loaded ahead; letting go ends it.
function usePreloadNeighbours(store: SessionStore, rowIds: string[]) {
  const ids = useRef(rowIds);
  ids.current = rowIds;
  useEffect(() => {
    let held: string[] = [];
    const release = () => {
      for (const id of held) store.cancelPrefetch(id);
      held = [];
    };
    const stepping = (e: KeyboardEvent) => [registry.bindingOf("session.prev"), registry.bindingOf("session.next")].some((c) => holdsChordModifiers(c, e));
    const down = (e: KeyboardEvent) => {
      if (held.length > 0 || !stepping(e)) return;
      const at = store.selectionStore.selected === null ? -1 : ids.current.indexOf(store.selectionStore.selected);
      held = [ids.current[at - 1], ids.current[(at + 1) % Math.max(1, ids.current.length)]].filter(
        (id): id is string => id !== undefined && id !== store.selectionStore.selected,
      );
      for (const id of held) store.prefetch(id);
    };
    const up = (e: KeyboardEvent) => {
      if (!stepping(e)) release();
    };
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    window.addEventListener("blur", release);
    return () => {
      release();
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
      window.removeEventListener("blur", release);
    };
  }, [store]);
}

// Under the bots: the project filter (only where the list has something to
// filter), the search toggle and the toggles of the drafts and settled views.
export function ListTools({
  filter,
  searchOpen,
  searchToggle,
  toggleSearch,
  drafts,
  settled,
  toggleDrafts,
  toggleSettled,
}: {
  filter: ReactNode;
  searchOpen: boolean;
  searchToggle?: RefObject<HTMLButtonElement | null>;
  toggleSearch: () => void;
  drafts: boolean;
  settled: boolean;
  toggleDrafts: () => void;
  toggleSettled: () => void;
}) {
  return (
    <div className="sb-tools">
      <div className="sb-tools-line">
        {filter}
        <button type="button" ref={searchToggle} className="sb-toggle" aria-pressed={searchOpen} onClick={toggleSearch}>
          Search
        </button>
      </div>
      <div className="sb-tools-line">
        <button type="button" className="sb-toggle" onClick={toggleDrafts}>
          {drafts ? "Show active" : "Show drafts"}
        </button>
        <button type="button" className="sb-toggle" onClick={toggleSettled}>
          {settled ? "Show active" : "Show settled"}
        </button>
      </div>
    </div>
  );
}

function ListHints({ selected, groups }: { selected: boolean; groups: boolean }) {
  const learned = readPref<boolean>("ulo.splitLearned", false);
  return (
    <div className="sb-hints">
      <div className="sb-hint">
        <KeyHint ids={selected ? ["session.prev", "session.next"] : ["session.next"]} />
        <KeyHint family="session.jump" />
      </div>
      {groups && (
        <div className="sb-hint">
          Switch groups <KeyHint ids={["group.prev", "group.next"]} />
        </div>
      )}
      {selected && !learned && !groups && <div className="sb-hint">Drag a task onto the chat to open in split view</div>}
    </div>
  );
}

export function Sidebar() {
  const store = sessionStore;
  const { items, asking, projects, view, query, selected, allDrafts, draftsAsked } = useSessions(
    (s) => ({
      items: s.visibleItems(),
      asking: s.asking(),
      projects: s.allProjects(),
      view: s.listStore.view,
      query: s.listStore.query,
      selected: s.selectionStore.selected,
      allDrafts: s.draftStore.drafts,
      draftsAsked: s.draftStore.viewAsked,
    }),
    sameFields,
  );
  const [searchOpen, setSearchOpen] = useState(false);
  const [projectFilter, setProjectFilter] = useState<string | null>(() => readPref<string | null>("ulo.projectFilter", null));
  // Chosen by the title strip's space switcher.
  const [space] = usePref(PREFS.space);
  const storedGroups = useStore(splitGroupsStore);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the groups are read again when their store changes
  const groups = useMemo(() => readGroups(), [storedGroups]);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [showDrafts, setShowDrafts] = useState(false);
  // A saved draft's notice asks for the drafts view; an ask made before
  // this list was shown is not one for it.
  const draftsSeen = useRef(draftsAsked);
  useEffect(() => {
    if (draftsAsked === draftsSeen.current) return;
    draftsSeen.current = draftsAsked;
    setShowDrafts(true);
  }, [draftsAsked]);
  const [pages, setPages] = useState(1);
  // Ages are redrawn every 30 seconds; each draw reads the clock.
  const [tick, setTick] = useState(0);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- read again whenever the rows change
  const now = useMemo(() => Date.now(), [tick, items]);
  const listRef = useRef<HTMLDivElement>(null);
  // The list is one Tab stop; the arrows walk its rows.
  useRovingFocus(listRef, { items: ".sb-row, .sb-heading-project", current: ".sb-row[data-selected]" });
  const settled = view === "settled";
  const rail = useOnRail();

  useEffect(() => {
    const t = setInterval(() => setTick((n) => n + 1), 30_000);
    return () => clearInterval(t);
  }, []);

  const bots = useBots();
  const botFolders = useMemo(() => bots.map((b) => b.path), [bots]);
  // The marks store watches the projects of the listed tasks.
  const marksVersion = useSyncExternalStore(marksStore.subscribe, marksStore.getVersion, marksStore.getVersion);
  const watchedProjects = [...new Set(items.map((i) => i.projectPath))].sort().join("\n");
  useEffect(() => marksStore.start(), []);
  useEffect(() => marksStore.watch(watchedProjects ? watchedProjects.split("\n") : []), [watchedProjects]);
  const sections = useMemo(
    () =>
      buildSections({
        items,
        statusOf: (i) => store.statusOf(i),
        asking,
        prOf: (project, branch) => marksStore.prInfo(project, branch),
        groups,
        projects,
        space,
        projectFilter,
        query,
        settled,
        now,
        botFolders,
      }),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the rows' pull-request badges follow the marks store's version
    [items, asking, projects, marksVersion, groups, space, projectFilter, query, settled, now, botFolders],
  );

  useEffect(() => {
    listRef.current?.scrollTo({ top: 0 });
    setPages(1);
  }, [settled, query, projectFilter, space]);

  useEffect(() => {
    if (showDrafts) void store.loadDrafts();
  }, [showDrafts, store]);
  const drafts = useMemo(
    () => (showDrafts ? draftSections(allDrafts, { projects, space, projectFilter, query }) : []),
    [showDrafts, allDrafts, projects, space, projectFilter, query],
  );

  const allRows = useMemo(() => sections.flatMap((s) => s.rows), [sections]);
  const selectedIndex = allRows.findIndex((r) => r.item.sessionId === selected);
  const limit = settled ? settledRowsDrawn(pages, selectedIndex) : Infinity;

  // Settled rows come in pages: more when the end is near or the list is short.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- after every render: any change may leave the list short of its end
  useEffect(() => {
    const el = listRef.current;
    if (!settled || !el || allRows.length <= limit) return;
    if (el.scrollHeight - el.clientHeight <= MORE_WITHIN_PX) setPages((p) => Math.max(p, Math.ceil(limit / SETTLED_PAGE)) + 1);
  });
  const onScroll = () => {
    const el = listRef.current;
    if (!settled || !el || allRows.length <= limit) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= MORE_WITHIN_PX) setPages(Math.ceil(limit / SETTLED_PAGE) + 1);
  };

  const filterKeys = useMemo(() => {
    const seen = new Set<string>();
    return projects.filter((p) => {
      const key = groupingKey(projects, p.path);
      if (seen.has(key)) return false;
      seen.add(key);
      return true;
    });
  }, [projects]);
  const filterHeld = useRef<StepState | null>(null);
  const setFilter = (next: string | null) => {
    setProjectFilter(next);
    writePref("ulo.projectFilter", next);
  };
  const stepFilter = (by: 1 | -1 = 1) => {
    const keys = filterKeys.map((p) => p.path);
    const current =
      projectFilter === null ? null : (filterKeys.find((p) => groupingKey(projects, p.path) === groupingKey(projects, projectFilter))?.path ?? projectFilter);
    const { next, held } = stepProjectFilter(keys, current, filterHeld.current, Date.now(), by);
    filterHeld.current = held;
    setFilter(next);
    playTick();
  };
  const [filterMenu, setFilterMenu] = useState(false);
  // Keyboard: rows, sections, the filter, the digits and the search.
  const rowIds = useMemo(() => allRows.slice(0, limit === Infinity ? allRows.length : limit).map((r) => r.item.sessionId), [allRows, limit]);
  const rowAt = useMemo(() => new Map(rowIds.map((id, n) => [id, n])), [rowIds]);
  const goTo = (id: string | null) => id !== null && id !== selected && store.select(id);
  const listKeys = !showDrafts && rowIds.length > 0;
  useShortcut("session.next", () => goTo(stepRow(rowIds, selected, 1)), { enabled: listKeys });
  useShortcut("session.prev", () => goTo(stepRow(rowIds, selected, -1)), { enabled: listKeys });
  const sectionIds = useMemo(() => sections.map((sec) => sec.rows.map((r) => r.item.sessionId).filter((id) => rowAt.has(id))), [sections, rowAt]);
  useShortcut("group.next", () => goTo(stepSection(sectionIds, selected, 1)), { enabled: listKeys });
  useShortcut("group.prev", () => goTo(stepSection(sectionIds, selected, -1)), { enabled: listKeys });
  useShortcut("filter.next", () => stepFilter(1), { enabled: filterKeys.length > 0 });
  useShortcut("filter.prev", () => stepFilter(-1), { enabled: filterKeys.length > 0 });
  // A sideways swipe over the list steps the filter as the shortcuts do.
  useSwipe(listRef, (by) => filterKeys.length > 0 && stepFilter(by));
  useDigitFamily("session.jump", (slot) => goTo(rowIds[slot] ?? null), { enabled: listKeys, hints: true });
  const showDigits = useDigitHints() && listKeys;
  const searchRequest = useStore(searchRequests);
  const searchRef = useRef<HTMLInputElement>(null);
  const searchToggle = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (searchRequest === 0) return;
    setSearchOpen(true);
    requestAnimationFrame(() => {
      searchRef.current?.focus();
      searchRef.current?.select();
    });
  }, [searchRequest]);
  usePreloadNeighbours(store, rowIds);
  const filterKeysLabel = useShortcutLabel("filter.prev", "filter.next");
  const newTaskKeys = useShortcutLabel("session.new");
  const pullsKeys = useShortcutLabel("pulls.open");
  const issuesKeys = useShortcutLabel("issues.open");
  const mainView = useStore(navigation).mainView;
  const projectName = (path: string) => projects.find((p) => p.path === path)?.name ?? lastSegment(path);
  const filterName = projectFilter === null ? "All Projects" : (projects.find((p) => p.path === projectFilter)?.name ?? lastSegment(projectFilter));

  const shownCount = showDrafts ? drafts.reduce((n, d) => n + d.drafts.length, 0) : allRows.length;
  const empty = shownCount === 0 ? emptyText({ drafts: showDrafts, settled, query, projectFilter, space, projectCount: projects.length }) : null;
  const showFilter = projects.length > 0 || projectFilter !== null || settled || showDrafts || query.trim() !== "";

  let drawn = 0;
  const menuItem = menu ? store.visibleItems().find((i) => i.sessionId === menu.sessionId) : undefined;
  const byId = useMemo(() => new Map(items.map((i) => [i.sessionId, i])), [items]);

  return (
    <nav className="sb" aria-label="Tasks">
      <div className="sb-top">
        <button type="button" className="sb-new" title={newTaskKeys ? `New Task (${newTaskKeys})` : undefined} onClick={() => openNewTask(store, bots)}>
          New Task
        </button>
        <button
          type="button"
          className="sb-new sb-view"
          aria-label="Issues"
          aria-pressed={mainView === "issues"}
          title={issuesKeys ? `Issues (${issuesKeys})` : undefined}
          onClick={() => openMainView("issues")}
        >
          Issues
        </button>
        <button
          type="button"
          className="sb-new sb-view"
          aria-label="Pull requests"
          aria-pressed={mainView === "pulls"}
          title={pullsKeys ? `Pull requests (${pullsKeys})` : undefined}
          onClick={() => openMainView("pulls")}
        >
          Pull requests
        </button>
        <button type="button" className="sb-new sb-new-bot" onClick={openNewBot}>
          New bot
        </button>
      </div>
      <BotRows store={store} bots={bots} now={now} />
      <ListTools
        filter={
          showFilter && (
            <span
              className="sb-filter-wrap"
              onPointerEnter={() => filterKeys.length >= FILTER_MENU_AT && setFilterMenu(true)}
              onPointerLeave={() => setFilterMenu(false)}
            >
              <button
                type="button"
                className="sb-filter"
                data-letter={letterOf(filterName)}
                onClick={() => stepFilter()}
                title={filterKeysLabel ? `${filterName} · ${filterKeysLabel} or swipe anywhere on the sidebar` : filterName}
              >
                {filterName}
              </button>
              {filterMenu && (
                <PickMenu
                  label="Projects"
                  entries={[{ value: null, label: "All Projects" }, ...filterKeys.map((p) => ({ value: p.path, label: p.name }))]}
                  current={projectFilter}
                  pick={setFilter}
                  close={() => setFilterMenu(false)}
                  hovered
                />
              )}
            </span>
          )
        }
        searchOpen={searchOpen}
        searchToggle={searchToggle}
        toggleSearch={() => setSearchOpen((o) => !o)}
        drafts={showDrafts}
        settled={settled}
        toggleDrafts={() => {
          setShowDrafts((d) => !d);
          if (settled) store.setView("active");
        }}
        toggleSettled={() => {
          setShowDrafts(false);
          store.setView(settled ? "active" : "settled");
        }}
      />
      {searchOpen && (
        <input
          ref={searchRef}
          className="sb-search"
          autoFocus
          placeholder="Search"
          aria-label="Search tasks"
          value={query}
          onChange={(e) => store.setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              store.setQuery("");
              setSearchOpen(false);
              giveFocusBack(searchToggle.current);
            }
          }}
          onBlur={() => {
            if (query === "") setSearchOpen(false);
          }}
        />
      )}
      <div className="sb-list" ref={listRef} onScroll={onScroll} data-view={showDrafts ? "drafts" : view}>
        {showDrafts &&
          drafts.map((section) => (
            <section key={section.key} className="sb-section" data-section={section.key}>
              {projectFilter === null && (
                <button
                  type="button"
                  className="sb-heading sb-heading-project"
                  aria-label={`New task in ${projectName(section.projectPath)}`}
                  data-letter={letterOf(projectName(section.projectPath))}
                  title={rail ? projectName(section.projectPath) : undefined}
                  onClick={() => openNewTask(store, bots, section.projectPath)}
                >
                  <ProjectHeadingText store={store} projectPath={section.projectPath} name={projectName(section.projectPath)} />
                </button>
              )}
              {section.drafts.map((d) => (
                <div
                  key={d.id}
                  className="sb-row sb-draft"
                  data-draft={d.id}
                  title={draftLabel(d)}
                  style={{ paddingLeft: ROW_PAD }}
                  role="button"
                  onClick={() => openDraft(d)}
                  onKeyDown={(e) => {
                    if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
                    e.preventDefault();
                    openDraft(d);
                  }}
                >
                  <span className="sb-title">{draftLabel(d)}</span>
                  <span className="sb-right">
                    <span className="sb-age">{relativeAge(Date.parse(d.created), now)}</span>
                  </span>
                  <span className="sb-hover">
                    <button
                      type="button"
                      aria-label="Delete draft"
                      onClick={(e) => {
                        e.stopPropagation();
                        void store.deleteDraft(d.id);
                      }}
                    >
                      Delete
                    </button>
                  </span>
                </div>
              ))}
            </section>
          ))}
        {!showDrafts &&
          sections.map((section) => {
            if (drawn >= limit) return null;
            const title = heading(section, store, projectFilter !== null);
            const rows = section.rows.slice(0, Math.max(0, limit - drawn));
            drawn += rows.length;
            return (
              <section key={section.key} className="sb-section" data-section={section.key}>
                {title !== null &&
                  (section.kind === "project" ? (
                    <button
                      type="button"
                      className="sb-heading sb-heading-project"
                      aria-label={`New task in ${title}`}
                      data-letter={letterOf(title)}
                      title={rail ? title : undefined}
                      onClick={() => openNewTask(store, bots, section.projectPath)}
                    >
                      <ProjectHeadingText store={store} projectPath={section.projectPath} name={title} />
                    </button>
                  ) : (
                    <h3 className="sb-heading">{title}</h3>
                  ))}
                {rows.map((row) => (
                  <SessionRow
                    key={row.item.sessionId}
                    store={store}
                    row={row}
                    section={section}
                    asking={asking.has(row.item.sessionId)}
                    status={store.lastKnownStatusOf(row.item)}
                    selected={selected === row.item.sessionId}
                    now={now}
                    openMenu={setMenu}
                    digit={showDigits ? jumpDigit(rowAt.get(row.item.sessionId) ?? -1) : null}
                    marks={marksVersion}
                    away={store.awayNote(store.serverOf(row.item.sessionId))}
                  />
                ))}
              </section>
            );
          })}
        {empty !== null && <p className="sb-empty">{empty}</p>}
      </div>
      {!showDrafts && rowIds.length > 1 && <ListHints selected={selected !== null} groups={groups.length > 0} />}
      {menu && menuItem && (
        <RowMenu
          store={store}
          item={menuItem}
          status={store.lastKnownStatusOf(menuItem)}
          at={menu}
          close={() => setMenu(null)}
          bots={bots}
          entries={rowMenu(menuItem, {
            status: store.lastKnownStatusOf(menuItem),
            pinnedByAncestor: isPinned(menuItem, byId),
            parentInList: !!menuItem.parentSessionId && byId.has(menuItem.parentSessionId),
            insideBotFolder: botFolders.some((f) => inside(menuItem.cwd, f)),
            bots: bots
              .filter((b) => botChats(items, b).length > 0)
              .map((b) => ({
                id: b.id,
                name: b.name,
                server: machineOf(b),
                machineName: machineOf(b) === "local" ? undefined : serverDisplayName(machineOf(b), serverList.get(), navigator.platform),
              })),
          })}
        />
      )}
    </nav>
  );
}
