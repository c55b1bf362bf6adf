// The session store's state and reads: its parts, the lists and projects
// of each machine, the transcripts and what is shown, read and kept. The
// bridge's events and the actions build on it.

import { isLostConnection } from "../bridge/errors";
import { Announcements } from "./announcements";
import { DraftStore, type DraftReads } from "./draftStore";
import { ListStore, type ListReads, type View } from "./listStore";
import { LiveStore, type LiveReads } from "./liveStore";
import { SEEN_KINDS } from "./notices";
import { SelectionStore, type SelectionReads } from "./selectionStore";
import { ServerCaches } from "./serverCaches";
import { catchUpIds, mergeEvents } from "./transcript";
import { TranscriptStore, type TranscriptReads } from "./transcriptStore";
import { WorktreeCleanup } from "./worktreeCleanup";
import {
  errorText,
  isCancelled,
  isNullFailure,
  isUnknownCommand,
  LOCAL,
  type AgentEvent,
  type Draft,
  type HeldEntry,
  type Project,
  type SessionIndexItem,
  type SessionStatus,
  type Transcript,
} from "./types";
import {
  isAskEvent,
  KEEP_LOADED,
  KEEP_VIEWED_MS,
  list,
  LOST_LIST_RETRIES,
  LOST_LIST_RETRY_MS,
  MAX_PREFETCHES,
  NOT_FOUND,
  str,
  type StoreDeps,
} from "./sessionBasics";

export abstract class SessionCore {
  // The parts, changed only here; readers get them read-only below.
  protected lists = new ListStore();
  protected running = new LiveStore();
  protected loaded = new TranscriptStore();
  protected waiting = new DraftStore();
  protected shown = new SelectionStore();
  protected parts = [this.lists, this.running, this.loaded, this.waiting, this.shown];

  readonly listStore: ListReads = this.lists;
  readonly liveStore: LiveReads = this.running;
  readonly transcriptStore: TranscriptReads = this.loaded;
  readonly draftStore: DraftReads = this.waiting;
  readonly selectionStore: SelectionReads = this.shown;
  readonly cleanup: WorktreeCleanup;

  protected caches: ServerCaches;
  protected listeners = new Set<() => void>();
  protected listsGeneration = new Map<string, number>();
  protected prefetches = new Map<string, { ctl: AbortController; kept: boolean; view: Promise<Record<string, unknown> | null> }>();
  protected announcements: Announcements;
  protected started = false;
  protected deleting = new Set<string>();
  protected goneIds = new Set<string>();

  constructor(protected deps: StoreDeps) {
    this.caches = new ServerCaches({
      call: (cmd, args, server) => this.call(cmd, args, server),
      lists: this.lists,
      statusOf: (i) => this.running.statusOf(i),
      machines: () => deps.machines(),
      setTimeout: (fn, ms) => deps.setTimeout(fn, ms),
      log: (text) => deps.log(text),
      prOpen: deps.prOpen && ((i) => deps.prOpen?.(i)),
      serverBots: deps.serverBots && ((s) => deps.serverBots?.(s)),
      seedBots: deps.seedBots && ((s, b) => deps.seedBots?.(s, b)),
    });
    this.announcements = new Announcements({
      call: (cmd, args, server) => this.call(cmd, args, server),
      notices: deps.notices,
      find: (id) => this.find(id),
      serverOf: (id) => this.serverOf(id),
      inSpace: (id) => this.inSpace(id),
      isOnScreen: (id) => this.isOnScreen(id),
      shown: () => [this.shown.selected, ...this.shown.onScreen],
      focused: () => deps.focused(),
      lastActivity: () => deps.lastActivity(),
      now: () => deps.now(),
      machines: () => deps.machines(),
      playSound: (path) => deps.playSound(path),
      linux: deps.linux,
      mac: deps.mac,
      overlayEnabled: () => deps.overlayEnabled(),
      setTimeout: (fn, ms) => deps.setTimeout(fn, ms),
      clearTimeout: (h) => deps.clearTimeout(h),
      log: (text) => deps.log(text),
    });
    this.cleanup = new WorktreeCleanup({
      call: (cmd, args) => this.call(cmd, args, this.serverOf(str(args.sessionId) ?? "")),
      notices: deps.notices,
      mayAnnounce: (id) => this.inSpace(id),
      titleOf: (id) => this.find(id)?.title,
      applyRemoved: (item, id) => {
        if (item) this.putItem(this.serverOf(id), item);
        this.running.set(id, "idle");
        this.changed();
      },
      askDialog: (text) => deps.askDialog(text),
    });
    deps.notices.actions = {
      openSession: (id) => this.select(id),
      deleteWorktree: (id) => this.cleanup.remove(id),
      openPullRequest: (id) => {
        this.select(id);
        deps.openPanel?.(id, "pr");
      },
      openDrafts: () => {
        this.waiting.askView();
        this.changed();
      },
    };
  }

  // ---- subscriptions -------------------------------------------------------

  // Told once after every change, whichever parts it touched.
  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  // Moves when any part was told; selector hooks skip their selector while
  // it stands.
  revision = (): number => {
    let n = 0;
    for (const part of this.parts) n += part.revision;
    return n;
  };

  protected changed() {
    // The caches hold lists, statuses and projects: a change of transcripts
    // alone (a streamed reply) leaves them.
    if (!this.loaded.changed || this.parts.some((p) => p !== this.loaded && p.changed)) {
      this.caches.changed();
    }
    for (const part of this.parts) part.tell();
    for (const fn of this.listeners) fn();
  }

  // Something a cache of another machine holds changed outside the store
  // (its pull requests, its bots).
  cacheChanged() {
    this.caches.changed();
  }

  // ---- reading -------------------------------------------------------------

  serverOf(sessionId: string): string {
    return this.lists.serverOf(sessionId);
  }

  // Deleted, or found gone by its machine, and not listed since.
  isGone(sessionId: string): boolean {
    return this.goneIds.has(sessionId) && this.find(sessionId) === undefined;
  }

  find(sessionId: string): SessionIndexItem | undefined {
    return this.lists.listed(sessionId) ?? this.loaded.transcripts.get(sessionId)?.item;
  }

  // The status a view shows: on a machine the page does not hear now, the
  // last known one, which never runs (no turn the page sees can end there).
  // The list's full rows show `lastKnownStatusOf` instead.
  statusOf(item: SessionIndexItem): SessionStatus {
    const status = this.running.statusOf(item);
    return status === "in_progress" && this.awayNote(this.serverOf(item.sessionId)) !== null ? "idle" : status;
  }

  // The status as last heard, a turn that ran then included: a row of the
  // list says "Working" beside its machine's warning.
  lastKnownStatusOf(item: SessionIndexItem): SessionStatus {
    return this.running.statusOf(item);
  }

  // Why the page does not hear the machine now; null while it does.
  awayNote(server: string): string | null {
    return this.deps.away?.(server) ?? null;
  }

  // A machine's link went or came back: what the views show of its
  // statuses changes.
  linksChanged() {
    this.running.heardChanged();
    this.changed();
  }

  // Whether a turn runs in any listed task.
  anyRunning(): boolean {
    for (const list of this.lists.items.values()) if (list.some((i) => this.statusOf(i) === "in_progress")) return true;
    return false;
  }

  asking(): ReadonlySet<string> {
    return this.running.asking();
  }

  allProjects(): Project[] {
    return this.lists.allProjects();
  }

  // The union over machines, held flag changes laid over it: the same list
  // until the list or a live status or ask changed, so views can key what
  // they derive from the rows on it.
  protected visibleCache: { key: string; items: SessionIndexItem[] } | null = null;
  visibleItems(): SessionIndexItem[] {
    const machines = this.deps.machines();
    const key = `${this.lists.revision}\n${this.running.revision}\n${machines.join("\n")}`;
    if (this.visibleCache?.key === key) return this.visibleCache.items;
    const out = this.lists.union(machines);
    this.visibleCache = { key, items: out };
    return out;
  }

  protected inSpace(sessionId: string): boolean {
    const space = this.deps.space();
    if (space === null) return true;
    const item = this.find(sessionId);
    if (!item) return false;
    const project = this.allProjects().find((p) => p.path === item.projectPath);
    return (project?.space ?? null) === space;
  }

  isOnScreen(sessionId: string): boolean {
    return this.shown.isOnScreen(sessionId);
  }

  // Raised by every selection, also of the session already selected.
  selections(): number {
    return this.shown.selections;
  }

  isLoadingOlder(sessionId: string): boolean {
    return this.loaded.isLoadingOlder(sessionId);
  }

  provisionalCount(sessionId: string): number {
    return this.loaded.provisionalCount(sessionId);
  }

  // ---- plumbing ------------------------------------------------------------

  protected call<T>(cmd: string, args: Record<string, unknown>, server?: string, signal?: AbortSignal): Promise<T> {
    return this.deps.bridge.call<T>(cmd, args, { server, signal });
  }

  protected setError(text: string | null) {
    this.shown.setError(text);
  }

  // Failures of sessions on unreachable machines stay quiet, unless the
  // action must say why the session is still there.
  protected showError(err: unknown, sessionId?: string, always = false) {
    if (isCancelled(err)) return;
    if (!always && sessionId && !this.deps.reachable(this.serverOf(sessionId))) return;
    this.setError(errorText(err));
    this.changed();
  }

  clearError() {
    this.setError(null);
    this.changed();
  }

  // A failed user action of a view that calls on its own (the cards).
  reportError(err: unknown, sessionId?: string) {
    this.showError(err, sessionId);
  }

  // An ask its machine says no agent can answer any more: its card goes.
  closeAsk(sessionId: string, requestId: string) {
    this.running.removeAsk(sessionId, requestId);
    this.running.dropAskEvent(sessionId, requestId);
    this.loaded.update(sessionId, (t) => ({ ...t, events: t.events.filter((e) => !isAskEvent(e) || e.payload.requestId !== requestId) }));
    this.changed();
  }

  // A view's action failed: shown in the error line.
  reportFailure(err: unknown, sessionId?: string) {
    this.showError(err, sessionId);
  }

  // The sessions shown beside the selected one; read by the store's own
  // rules (read marks, viewing), so setting them tells no view.
  setOnScreen(ids: ReadonlySet<string>) {
    this.shown.setOnScreen(ids);
  }

  // A machine that comes back (a restart after a crash) told no page that
  // its turns ended: its listed items say what runs, over any live status
  // set before it came back.
  protected settleLive(server: string, mark: number) {
    for (const item of this.lists.items.get(server) ?? []) {
      const id = item.sessionId;
      if (!this.running.live.has(id) || this.running.setSince(id, mark)) continue;
      this.running.clear(id);
      if (item.status === "in_progress") continue;
      this.loaded.dropWorking(id);
      this.loaded.dropStream(id);
      this.running.markUnread(id, false);
    }
  }

  protected putItem(server: string, item: SessionIndexItem) {
    this.lists.put(server, item);
    this.loaded.update(item.sessionId, (t) => ({ ...t, item: { ...t.item, ...item } }));
  }

  protected dropItem(id: string) {
    this.lists.drop(id);
  }

  protected editItem(id: string, edit: (i: SessionIndexItem) => SessionIndexItem) {
    this.lists.edit(id, edit);
    this.loaded.update(id, (t) => ({ ...t, item: edit(t.item) }));
  }

  protected applyItem(server: string, item: SessionIndexItem) {
    const wanted = this.lists.view === "settled";
    const before = this.find(item.sessionId);
    if (item.archived === wanted) {
      this.putItem(server, item);
    } else {
      this.dropItem(item.sessionId);
      this.loaded.update(item.sessionId, (t) => ({ ...t, item: { ...t.item, ...item } }));
    }
    if (item.archived && !this.isOnScreen(item.sessionId) && item.status !== "in_progress" && !this.asking().has(item.sessionId)) {
      this.loaded.drop(item.sessionId);
    }
    const live = this.running.live.get(item.sessionId);
    const pair = (s?: SessionStatus) => s === "idle" || s === "completed";
    if (before && pair(before.status) && pair(item.status) && before.status !== item.status && pair(live)) {
      this.running.set(item.sessionId, item.status);
    }
  }

  protected forget(id: string) {
    this.goneIds.add(id);
    this.dropItem(id);
    this.running.forget(id);
    this.loaded.forget(id);
    this.lists.dropHeld(id);
    this.deps.notices.dropForSession(id);
    if (this.shown.selected === id) this.shown.select(null, false);
    this.shown.dropOnScreen(id);
    this.deps.sessionGone?.(id);
  }

  protected async loadCaches() {
    await this.caches.load();
    this.caches.changed();
    this.changed();
  }

  // The machines switched on, or their connections, changed: the list shows
  // the new set, and a machine that has just connected is read at once.
  protected connectedSeen = new Set<string>();
  machinesChanged(connected: readonly string[]) {
    const fresh = connected.filter((m) => m !== LOCAL && !this.connectedSeen.has(m));
    this.connectedSeen = new Set(connected);
    this.lists.machinesChanged();
    this.changed();
    if (this.started) for (const m of fresh) void this.loadLists(m);
  }

  // Items of the current view and the projects of one machine; an older
  // answer that lost the race is dropped. True when this read's items were
  // taken.
  async loadLists(server: string, attempt = 0): Promise<boolean> {
    const generation = (this.listsGeneration.get(server) ?? 0) + 1;
    this.listsGeneration.set(server, generation);
    const lists = this.lists;
    const view = lists.view;
    const mark = lists.mark();
    const projectsRead = this.projectsGeneration.get(server) ?? 0;
    try {
      const [items, projects] = await Promise.all([
        this.call<SessionIndexItem[]>("list_session_index_items", { archived: view === "settled" }, server),
        // An unreadable project list leaves the sessions listed, their
        // projects unknown.
        this.call<Project[]>("list_projects", {}, server).then(
          (read) => this.projectsRead(server, read),
          (err) => this.projectsUnreadable(server, err),
        ),
      ]);
      if (this.listsGeneration.get(server) !== generation || lists.view !== view) return false;
      const current = lists.items.get(server) ?? [];
      const newer = (id: string) => lists.changedSince(id, mark);
      let reread = false;
      const merged = items.flatMap((i) => {
        if (!newer(i.sessionId)) return [i];
        const now = current.find((c) => c.sessionId === i.sessionId);
        if (now) return [now];
        // Changed by an event but never listed here: not gone, only maybe stale.
        if (lists.editedWhileUnlisted(i.sessionId)) {
          reread = true;
          return [i];
        }
        return [];
      });
      const added = current.filter((c) => newer(c.sessionId) && !items.some((i) => i.sessionId === c.sessionId));
      lists.setListed(server, [...added, ...merged], items);
      this.caches.listed(server, view);
      if (projects !== undefined && (this.projectsGeneration.get(server) ?? 0) === projectsRead) {
        lists.setProjects(server, projects ?? []);
      }
      this.changed();
      if (reread) void this.loadLists(server);
      return true;
    } catch (err) {
      if (isCancelled(err)) return false;
      this.deps.log(`[store] could not load the session list: ${errorText(err)}`);
      if (server === LOCAL && !isUnknownCommand(err)) this.showError(err);
      // A connection made again at once can look unbroken in the server
      // list, so no return is seen to read it again: while it still shows
      // connected, a read lost with the connection is tried again a little
      // later, a few times.
      if (server === LOCAL || !isLostConnection(err) || attempt >= LOST_LIST_RETRIES) return false;
      this.deps.setTimeout(
        () => {
          if (this.listsGeneration.get(server) === generation && this.deps.reachable(server)) void this.loadLists(server, attempt + 1);
        },
        LOST_LIST_RETRY_MS * 2 ** attempt,
      );
      return false;
    }
  }

  // The newest read wins: two changes in a row may be answered out of order.
  protected projectsGeneration = new Map<string, number>();
  async loadProjects(server: string): Promise<void> {
    const generation = (this.projectsGeneration.get(server) ?? 0) + 1;
    this.projectsGeneration.set(server, generation);
    let projects: Project[] | null | undefined;
    try {
      projects = this.projectsRead(server, await this.call<Project[]>("list_projects", {}, server));
    } catch (err) {
      projects = this.projectsUnreadable(server, err);
    }
    if (projects === undefined || this.projectsGeneration.get(server) !== generation) return;
    this.setProjects(server, projects ?? []);
  }

  // The failure last told for each machine's project list: a damaged file
  // is told once, not at every read, and again only once it was read.
  protected projectsFailure = new Map<string, string>();
  protected projectsRead(server: string, projects: Project[] | null): Project[] | null {
    this.projectsFailure.delete(server);
    return projects;
  }
  protected projectsUnreadable(server: string, err: unknown): undefined {
    if (isCancelled(err)) return undefined;
    const text = errorText(err);
    this.deps.log(`[store] could not read the projects: ${text}`);
    if (server === LOCAL && !isUnknownCommand(err) && this.projectsFailure.get(server) !== text) {
      this.projectsFailure.set(server, text);
      this.showError(err);
    }
    return undefined;
  }

  // A session's linked issues as an unlink answered them.
  setIssues(sessionId: string, issues: unknown[]) {
    this.editItem(sessionId, (i) => ({ ...i, issues }));
    this.changed();
  }

  // An index item a start answered (a pull request's task): listed at once.
  addItem(server: string, item: SessionIndexItem) {
    this.putItem(server, item);
    this.changed();
  }

  // A project list as a change answered it (attaching, cloning).
  setProjects(server: string, projects: Project[]) {
    this.projectsGeneration.set(server, (this.projectsGeneration.get(server) ?? 0) + 1);
    this.lists.setProjects(server, projects);
    this.changed();
  }

  protected async loadHeld() {
    try {
      const held = await this.call<HeldEntry[] | null>("held_session_flags", {});
      this.lists.setHeld(Array.isArray(held) ? held : []);
      this.changed();
    } catch (err) {
      if (!isNullFailure(err)) this.deps.log(`[held] ${errorText(err)}`);
    }
  }

  async loadDrafts(): Promise<void> {
    const read = this.waiting.startRead();
    try {
      const drafts = await this.call<Draft[]>("list_drafts", {}, LOCAL);
      if (!this.waiting.isNewestRead(read)) return;
      this.waiting.setDrafts(Array.isArray(drafts) ? drafts : []);
      this.changed();
    } catch (err) {
      this.deps.log(`[drafts] could not read drafts: ${errorText(err)}`);
    }
  }

  async deleteDraft(id: string): Promise<void> {
    try {
      await this.call("delete_draft", { id }, LOCAL);
      this.waiting.dropDraft(id);
      this.changed();
    } catch (err) {
      this.showError(err);
    }
  }

  setView(view: View) {
    if (this.lists.view === view) return;
    this.caches.leaveView();
    this.lists.setView(view);
    this.caches.enterView(view);
    this.changed();
    void this.loadLists(LOCAL);
    for (const m of this.deps.machines()) void this.loadLists(m);
  }

  setQuery(q: string) {
    this.lists.setQuery(q);
    this.changed();
  }

  // ---- selection and transcripts -------------------------------------------

  select(sessionId: string | null) {
    const previous = this.shown.selected;
    this.shown.select(sessionId);
    this.setError(null);
    if (previous !== sessionId) this.call("set_app_selection", { sessionId }, LOCAL).catch(() => {});
    if (sessionId === null) {
      this.changed();
      void this.sendViewing(false);
      return;
    }
    this.loaded.setViewed(sessionId, this.deps.now());
    this.deps.notices.dropForSession(sessionId, SEEN_KINDS);
    const item = this.find(sessionId);
    if (item && this.statusOf(item) === "completed") void this.markRead(sessionId);
    this.changed();
    const navigation = this.selections();
    if (this.loaded.transcripts.has(sessionId)) {
      void this.catchUp(sessionId);
    } else {
      void this.loadTranscript(sessionId, navigation, previous);
    }
    this.evict();
    void this.sendViewing(false);
  }

  protected transcriptArgs(sessionId: string, extra: Record<string, unknown>) {
    const args: Record<string, unknown> = { sessionId, ...extra };
    // A bot's chat is read in its own form; a cloud machine's session is
    // read whole: this machine keeps its copy.
    const item = this.find(sessionId);
    const server = this.serverOf(sessionId);
    if (item && this.deps.isBotChat?.(item)) args.bot = true;
    else if (server !== LOCAL && !this.deps.isCloud?.(server)) args.lite = true;
    return args;
  }

  protected adopt(sessionId: string, view: Record<string, unknown>) {
    const { events, olderBefore, lite, ...item } = view;
    const recent = this.loaded.takeRecent(sessionId);
    this.loaded.set({
      sessionId,
      events: mergeEvents(list(events) as AgentEvent[], [...recent, ...(this.running.askEvents.get(sessionId) ?? [])]),
      olderBefore: typeof olderBefore === "number" ? olderBefore : null,
      lite: lite === true,
      item: item as unknown as SessionIndexItem,
    });
  }

  protected async loadTranscript(sessionId: string, navigation: number, previous: string | null) {
    // A prefetch of this transcript under way is kept and its answer used.
    const pending = this.prefetches.get(sessionId);
    if (pending) pending.kept = true;
    const server = this.serverOf(sessionId);
    // A cloud machine may be gone or asleep: the copy kept here shows first,
    // and a machine that answers brings what came after it.
    if (!pending && this.deps.isCloud?.(server)) {
      const kept = await this.keptCloudCopy(server, sessionId);
      if (kept && !this.loaded.transcripts.has(sessionId)) {
        this.adopt(sessionId, kept);
        this.changed();
        if (this.deps.reachable(server)) void this.catchUp(sessionId);
        return;
      }
    }
    try {
      const view = await (pending?.view ??
        this.call<Record<string, unknown> | null>("get_session_by_id", this.transcriptArgs(sessionId, { turns: 8 }), server));
      if (navigation !== this.selections()) {
        if (view) this.adopt(sessionId, view);
        return;
      }
      if (view === null) {
        this.shown.select(previous, false);
        this.setError(NOT_FOUND);
        this.changed();
        return;
      }
      this.adopt(sessionId, view);
      this.changed();
    } catch (err) {
      if (isCancelled(err)) return;
      this.deps.log(`failed to load a transcript: ${errorText(err)}`);
    }
  }

  protected async keptCloudCopy(server: string, sessionId: string): Promise<Record<string, unknown> | null> {
    try {
      const kept = await this.call<unknown>("cloud_transcript", { server, sessionId }, LOCAL);
      return kept && typeof kept === "object" && Array.isArray((kept as Record<string, unknown>).events) ? (kept as Record<string, unknown>) : null;
    } catch {
      return null;
    }
  }

  // Pointer over a row: load ahead, at most two at once.
  prefetch(sessionId: string) {
    if (this.loaded.transcripts.has(sessionId) || this.prefetches.has(sessionId)) return;
    const unkept = [...this.prefetches].filter(([, p]) => !p.kept);
    if (unkept.length >= MAX_PREFETCHES) this.cancelPrefetch(unkept[0][0]);
    const ctl = new AbortController();
    const view = this.call<Record<string, unknown> | null>(
      "get_session_by_id",
      this.transcriptArgs(sessionId, { turns: 8 }),
      this.serverOf(sessionId),
      ctl.signal,
    );
    const entry = { ctl, kept: false, view };
    this.prefetches.set(sessionId, entry);
    view
      .then((view) => {
        // A kept prefetch is the selection's load, which takes the answer.
        if (view && !entry.kept && !this.loaded.transcripts.has(sessionId)) {
          this.adopt(sessionId, view);
          this.changed();
        }
      })
      .catch((err) => {
        if (!isCancelled(err)) this.deps.log(`failed to prefetch a transcript: ${errorText(err)}`);
      })
      .finally(() => {
        if (this.prefetches.get(sessionId) === entry) this.prefetches.delete(sessionId);
      });
  }

  cancelPrefetch(sessionId: string) {
    const p = this.prefetches.get(sessionId);
    if (!p || p.kept) return;
    this.prefetches.delete(sessionId);
    p.ctl.abort();
  }

  async catchUp(sessionId: string): Promise<void> {
    const t = this.loaded.transcripts.get(sessionId);
    if (!t) return;
    const server = this.serverOf(sessionId);
    try {
      const found = await this.call<AgentEvent[] | null>("get_session_since", { sessionId, after: catchUpIds(t.events) }, server);
      let events = found;
      if (events === null) {
        events = await this.readBackToKnown(sessionId, t);
        if (events === null) return;
      }
      if (!this.loaded.transcripts.has(sessionId)) return;
      if (events.length > 0) {
        const got = events;
        this.loaded.update(sessionId, (now) => ({ ...now, events: mergeEvents(now.events, got) }));
        this.changed();
      }
    } catch (err) {
      this.deps.log(`could not catch up: ${errorText(err)}`);
    }
  }

  // Pages back from the newest turns until an event already loaded shows up.
  protected async readBackToKnown(sessionId: string, t: Transcript): Promise<AgentEvent[] | null> {
    const server = this.serverOf(sessionId);
    const known = new Set(t.events.map((e) => e.id));
    const view = await this.call<Record<string, unknown> | null>("get_session_by_id", this.transcriptArgs(sessionId, { turns: 8 }), server);
    if (view === null) {
      this.sessionGone(sessionId);
      return null;
    }
    let events = list(view.events) as AgentEvent[];
    let before = typeof view.olderBefore === "number" ? view.olderBefore : null;
    while (!events.some((e) => known.has(e.id)) && before !== null) {
      const page = await this.call<{ events: AgentEvent[]; olderBefore: number | null }>(
        "get_session_page",
        this.transcriptArgs(sessionId, { before, turns: 16 }),
        server,
      );
      events = [...(list(page.events) as AgentEvent[]), ...events];
      before = typeof page.olderBefore === "number" ? page.olderBefore : null;
    }
    return events.filter((e) => !known.has(e.id));
  }

  protected sessionGone(sessionId: string) {
    const wasSelected = this.shown.selected === sessionId;
    this.forget(sessionId);
    if (wasSelected) this.setError(NOT_FOUND);
    this.changed();
  }

  protected async reread(sessionId: string) {
    try {
      const item = await this.call<SessionIndexItem | null>("session_index_item", { sessionId }, this.serverOf(sessionId));
      if (item === null) {
        this.sessionGone(sessionId);
        return;
      }
      this.applyItem(this.serverOf(sessionId), item);
      this.changed();
    } catch (err) {
      this.deps.log(`could not reread: ${errorText(err)}`);
    }
  }

  // Loaded transcripts nobody looks at go, the least recently viewed first.
  evict() {
    const now = this.deps.now();
    const asking = this.asking();
    const candidates: [string, number][] = [];
    for (const id of this.loaded.transcripts.keys()) {
      const viewed = this.loaded.viewedAt.get(id) ?? 0;
      const item = this.find(id);
      const running = item ? this.running.statusOf(item) === "in_progress" : false;
      if (this.isOnScreen(id) || running || asking.has(id) || now - viewed < KEEP_VIEWED_MS) continue;
      candidates.push([id, viewed]);
    }
    candidates.sort((a, b) => b[1] - a[1]);
    for (const [id] of candidates.slice(KEEP_LOADED)) this.loaded.drop(id);
  }

  // ---- read marks -----------------------------------------------------------

  async markRead(sessionId: string) {
    this.running.set(sessionId, "idle");
    this.deps.notices.dropForSession(sessionId, SEEN_KINDS);
    this.changed();
    try {
      await this.call("mark_session_read", { sessionId, read: true }, this.serverOf(sessionId));
    } catch (err) {
      this.showError(err, sessionId);
    }
  }

  async markUnread(sessionId: string) {
    this.running.set(sessionId, "completed");
    this.changed();
    try {
      await this.call("mark_session_read", { sessionId, read: false }, this.serverOf(sessionId));
    } catch (err) {
      this.showError(err, sessionId);
    }
  }

  // The window came back into focus: what is shown and finished is read.
  windowFocused() {
    for (const id of [this.shown.selected, ...this.shown.onScreen]) {
      if (!id) continue;
      const item = this.find(id);
      if (item && this.statusOf(item) === "completed") void this.markRead(id);
    }
    void this.sendViewing(false);
  }

  // ---- presence and announcements --------------------------------------------

  sendViewing(round: boolean): Promise<void> {
    return this.announcements.sendViewing(round);
  }

  // A session's pull request turned ready to merge.
  announceReady(sessionId: string): Promise<void> {
    return this.announcements.ready(sessionId);
  }

  // Whether another interface shows the session, waiting at most 1.5 s.
  isViewedElsewhere(sessionId: string): Promise<boolean> {
    return this.announcements.viewedElsewhere(sessionId);
  }

  announce(sessionId: string, kind: "completed" | "asking", label: string): Promise<void> {
    return this.announcements.announce(sessionId, kind, label);
  }
}
