// The one holder of sessions in the interface. Its parts each keep one
// concern with listeners of their own (the lists, the transcripts, what runs
// now, the drafts, what is shown); this class owns the bridge's events and
// the actions, changes the parts and then tells them all at once. Every
// change goes through here; every pushed event lands here.

import { isLostConnection } from "../bridge/errors";
import { serverOf as serverOfPath } from "../bridge/paths";
import { Announcements } from "./announcements";
import { DraftStore, type DraftReads } from "./draftStore";
import { harnessLabel } from "./harnesses";
import { ListStore, type ListReads, type View } from "./listStore";
import { LiveStore, type LiveReads } from "./liveStore";
import { NoticeStore, SEEN_KINDS } from "./notices";
import { SelectionStore, type SelectionReads } from "./selectionStore";
import { ServerCaches } from "./serverCaches";
import { localTimestamp } from "./time";
import { catchUpIds, mergeEvents, prependEvents, PROVISIONAL } from "./transcript";
import { TranscriptStore, type TranscriptReads } from "./transcriptStore";
import { deleteNote, WorktreeCleanup, type DialogText } from "./worktreeCleanup";
import {
  errorText,
  isCancelled,
  isNullFailure,
  isUnknownCommand,
  LOCAL,
  type AgentEvent,
  type Bridge,
  type BridgeEvent,
  type ComposerOverride,
  type Draft,
  type FlagChange,
  type HeldEntry,
  type Project,
  type SessionIndexItem,
  type SessionStatus,
  type Transcript,
  type WorktreeDisposition,
} from "./types";

// Reads of another machine's lists lost with its connection: tried again
// after 1, 2 and 4 s.
export const LOST_LIST_RETRIES = 3;
export const LOST_LIST_RETRY_MS = 1000;

export const NOT_FOUND = "Session not found.";
export const VIEWING_EVERY_MS = 10_000;
export const EVICT_EVERY_MS = 60_000;
export const KEEP_VIEWED_MS = 600_000;
export const KEEP_LOADED = 8;
export const MAX_PREFETCHES = 2;

export interface StoreDeps {
  bridge: Bridge;
  notices: NoticeStore;
  focused(): boolean;
  // The user touched keyboard or pointer at this time.
  lastActivity(): number;
  playSound(path: string): void;
  uuid(): string;
  now(): number;
  log(text: string): void;
  // The current space; null for all.
  space(): string | null;
  // Linux plays the sound beside a system notification.
  linux: boolean;
  // The overlay takes other machines' sessions on macOS only.
  mac?: boolean;
  overlayEnabled(): boolean;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  askDialog(text: DialogText): Promise<boolean>;
  // Machines other than this one that are switched on (none in browser mode).
  machines(): string[];
  reachable(server: string): boolean;
  // A machine's name as the window shows it, and whether it is a cloud
  // machine (which holds only the sessions it was started for).
  machineName?(server: string): string;
  isCloud?(server: string): boolean;
  // Why the page does not hear a machine now (its link is down, it is
  // offline), or null while it does. Unset: every machine is heard.
  away?(server: string): string | null;
  // Opens a session's side panel on one of its views.
  openPanel?(sessionId: string, view: "pr"): void;
  // For the caches of other machines: whether a task's pull request is open
  // (undefined when not known here), and that machine's bots.
  prOpen?(item: SessionIndexItem): boolean | undefined;
  // The session's repository changed (a commit, a push, a pull request):
  // its pull-request views read again.
  repoChanged?(item: SessionIndexItem): void;
  // A message's attachments copied to the machine it goes to; the paths
  // that machine reads. `progress` hears 0 to 100.
  upload?(server: string, paths: string[], key: string, progress: (percent: number) => void): Promise<string[]>;
  serverBots?(server: string): unknown[] | undefined;
  seedBots?(server: string, bots: unknown[]): void;
}

export interface SendInput {
  sessionId: string | null; // null: a new session
  prompt: string;
  attachmentPaths?: string[];
  // Image previews for the optimistic bubble.
  images?: string[];
  harness: string;
  model: string;
  effort?: string | null;
  permissionMode: string;
  fast: boolean;
  cwd: string | null;
  branch?: string | null;
  useWorktree?: boolean;
  baseRef?: string | null;
  device?: "mac" | "windows" | "linux" | null;
  server?: string;
  // Issues the new session is linked to.
  issueIds?: string[];
  // A start from a list view leaves the selection where it is.
  keepSelection?: boolean;
}

// A message to a listed task goes with the task's own agent and settings.
export function toTask(sessionId: string, item: SessionIndexItem, prompt: string): SendInput {
  return {
    sessionId,
    prompt,
    harness: item.harness,
    model: item.model ?? "",
    effort: item.effort ?? null,
    permissionMode: item.permissionMode ?? "default",
    fast: !!item.fast,
    cwd: item.cwd,
  };
}

function str(v: unknown): string | undefined {
  return typeof v === "string" ? v : undefined;
}

function record(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

// A permission request or question set: shown only, never in the log.
function isAskEvent(e: AgentEvent): boolean {
  return e.payload.type === "permission_requested" || e.payload.type === "questions_asked";
}

export function titleFromPrompt(prompt: string): string {
  return prompt
    .replace(/\r?\n|\r/g, " ")
    .trim()
    .slice(0, 60);
}

export class SessionStore {
  // The parts, changed only here; readers get them read-only below.
  private lists = new ListStore();
  private running = new LiveStore();
  private loaded = new TranscriptStore();
  private waiting = new DraftStore();
  private shown = new SelectionStore();
  private parts = [this.lists, this.running, this.loaded, this.waiting, this.shown];

  readonly listStore: ListReads = this.lists;
  readonly liveStore: LiveReads = this.running;
  readonly transcriptStore: TranscriptReads = this.loaded;
  readonly draftStore: DraftReads = this.waiting;
  readonly selectionStore: SelectionReads = this.shown;
  readonly cleanup: WorktreeCleanup;

  private caches: ServerCaches;
  private listeners = new Set<() => void>();
  private listsGeneration = new Map<string, number>();
  private prefetches = new Map<string, { ctl: AbortController; kept: boolean }>();
  private announcements: Announcements;
  private started = false;
  private deleting = new Set<string>();
  private goneIds = new Set<string>();

  constructor(private deps: StoreDeps) {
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
      log: deps.log,
    });
    deps.notices.actions = {
      openSession: (id) => this.select(id),
      deleteWorktree: (id) => this.cleanup.remove(id),
      openPullRequest: (id) => {
        this.select(id);
        deps.openPanel?.(id, "pr");
      },
      openDrafts: () => {},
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

  private changed() {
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
  statusOf(item: SessionIndexItem): SessionStatus {
    const status = this.running.statusOf(item);
    return status === "in_progress" && this.awayNote(this.serverOf(item.sessionId)) !== null ? "idle" : status;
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
  private visibleCache: { key: string; items: SessionIndexItem[] } | null = null;
  visibleItems(): SessionIndexItem[] {
    const machines = this.deps.machines();
    const key = `${this.lists.revision}\n${this.running.revision}\n${machines.join("\n")}`;
    if (this.visibleCache?.key === key) return this.visibleCache.items;
    const out = this.lists.union(machines);
    this.visibleCache = { key, items: out };
    return out;
  }

  private inSpace(sessionId: string): boolean {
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

  private call<T>(cmd: string, args: Record<string, unknown>, server?: string, signal?: AbortSignal): Promise<T> {
    return this.deps.bridge.call<T>(cmd, args, { server, signal });
  }

  private setError(text: string | null) {
    this.shown.setError(text);
  }

  // Failures of sessions on unreachable machines stay quiet, unless the
  // action must say why the session is still there.
  private showError(err: unknown, sessionId?: string, always = false) {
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
  private settleLive(server: string, mark: number) {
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

  private putItem(server: string, item: SessionIndexItem) {
    this.lists.put(server, item);
    this.loaded.update(item.sessionId, (t) => ({ ...t, item: { ...t.item, ...item } }));
  }

  private dropItem(id: string) {
    this.lists.drop(id);
  }

  private editItem(id: string, edit: (i: SessionIndexItem) => SessionIndexItem) {
    this.lists.edit(id, edit);
    this.loaded.update(id, (t) => ({ ...t, item: edit(t.item) }));
  }

  private forget(id: string) {
    this.goneIds.add(id);
    this.dropItem(id);
    this.running.forget(id);
    this.loaded.forget(id);
    this.lists.dropHeld(id);
    this.deps.notices.dropForSession(id);
    if (this.shown.selected === id) this.shown.select(null, false);
    this.shown.dropOnScreen(id);
  }

  // ---- start ---------------------------------------------------------------

  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    const on = (name: string, fn: (e: BridgeEvent) => void) =>
      this.deps.bridge.listen(name, (e) => {
        try {
          fn(e);
        } catch (err) {
          this.deps.log(`[store] could not handle ${name}: ${errorText(err)}`);
        }
      });
    await Promise.all([
      on("agent_event", (e) => this.onAgentEvent(e)),
      on("live_state", (e) => this.onLiveState(e)),
      on("queue_changed", (e) => this.onQueueChanged(e)),
      on("session_status", (e) => this.onSessionStatus(e)),
      on("session_serving", (e) => this.onServing(e)),
      on("session_created", (e) => this.onSessionCreated(e)),
      on("session_deleted", (e) => this.onSessionDeleted(e)),
      on("session_changed", (e) => this.onSessionChanged(e)),
      on("session_title", (e) => this.onSessionTitle(e)),
      on("issues_changed", (e) => this.onIssuesChanged(e)),
      on("session_model_changed", (e) => {
        this.dropOverrides(e, ["model", "effort", "efforts"]);
        this.onSessionChanged(e);
      }),
      on("bot_permission_changed", (e) => this.dropOverrides(e, ["permissionMode"])),
      on("models_changed", () => {}),
      on("held_flags_changed", () => void this.loadHeld()),
      on("drafts_changed", () => void this.loadDrafts()),
      on("projects_changed", (e) => void this.loadProjects(e.server)),
      on("notification_activated", (e) => this.onNotificationActivated(e)),
    ]);
    this.call("reconnect_servers", {}).catch((err) => {
      if (!isUnknownCommand(err)) this.deps.log(`[store] could not reconnect servers: ${errorText(err)}`);
    });
    await Promise.all([this.loadCaches(), this.loadLists(LOCAL), this.loadHeld()]);
    this.deps.setInterval(() => this.evict(), EVICT_EVERY_MS);
    this.deps.setInterval(() => void this.sendViewing(true), VIEWING_EVERY_MS);
  }

  private async loadCaches() {
    await this.caches.load();
    this.caches.changed();
    this.changed();
  }

  // The machines switched on, or their connections, changed: the list shows
  // the new set, and a machine that has just connected is read at once.
  private connectedSeen = new Set<string>();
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
  private projectsGeneration = new Map<string, number>();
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
  private projectsFailure = new Map<string, string>();
  private projectsRead(server: string, projects: Project[] | null): Project[] | null {
    this.projectsFailure.delete(server);
    return projects;
  }
  private projectsUnreadable(server: string, err: unknown): undefined {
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

  private async loadHeld() {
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

  private transcriptArgs(sessionId: string, extra: Record<string, unknown>) {
    const args: Record<string, unknown> = { sessionId, ...extra };
    if (this.serverOf(sessionId) !== LOCAL) args.lite = true;
    return args;
  }

  private adopt(sessionId: string, view: Record<string, unknown>) {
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

  private async loadTranscript(sessionId: string, navigation: number, previous: string | null) {
    const pending = this.prefetches.get(sessionId);
    if (pending) pending.kept = true;
    try {
      const view = await this.call<Record<string, unknown> | null>("get_session_by_id", this.transcriptArgs(sessionId, { turns: 8 }), this.serverOf(sessionId));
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

  // Pointer over a row: load ahead, at most two at once.
  prefetch(sessionId: string) {
    if (this.loaded.transcripts.has(sessionId) || this.prefetches.has(sessionId)) return;
    const unkept = [...this.prefetches].filter(([, p]) => !p.kept);
    if (unkept.length >= MAX_PREFETCHES) this.cancelPrefetch(unkept[0][0]);
    const ctl = new AbortController();
    const entry = { ctl, kept: false };
    this.prefetches.set(sessionId, entry);
    this.call<Record<string, unknown> | null>("get_session_by_id", this.transcriptArgs(sessionId, { turns: 8 }), this.serverOf(sessionId), ctl.signal)
      .then((view) => {
        if (view && !this.loaded.transcripts.has(sessionId)) {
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
  private async readBackToKnown(sessionId: string, t: Transcript): Promise<AgentEvent[] | null> {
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

  private sessionGone(sessionId: string) {
    const wasSelected = this.shown.selected === sessionId;
    this.forget(sessionId);
    if (wasSelected) this.setError(NOT_FOUND);
    this.changed();
  }

  private async reread(sessionId: string) {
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
      this.deps.log(`[store] could not mark a task read: ${errorText(err)}`);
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

  // ---- events ----------------------------------------------------------------

  private onSessionStatus(e: BridgeEvent) {
    const p = record(e.payload);
    const id = str(p.sessionId);
    const status = str(p.status) as SessionStatus | undefined;
    if (!id || !status) return;
    const modified = str(p.modified);
    if (modified) this.editItem(id, (i) => ({ ...i, modified }));
    const before = this.running.live.get(id) ?? this.find(id)?.status;
    if (status !== "in_progress") {
      this.loaded.dropWorking(id);
      if ((this.running.tasks.get(id) ?? []).length === 0) this.running.dropAsks(id);
    }
    this.running.set(id, status);
    if (status === "in_progress" && before === "completed") this.running.markUnread(id, true);
    if (status !== "in_progress") this.running.markUnread(id, false);
    if (status === "completed") {
      const item = this.find(id);
      if (item?.hidden || (this.isOnScreen(id) && this.deps.focused())) {
        void this.markRead(id);
      } else {
        void this.announce(id, "completed", "Done");
      }
    }
    this.changed();
  }

  private applyItem(server: string, item: SessionIndexItem) {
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

  private onSessionChanged(e: BridgeEvent) {
    const item = record(e.payload) as unknown as SessionIndexItem;
    if (!item.sessionId) return;
    this.applyItem(e.server, item);
    this.changed();
  }

  private onSessionCreated(e: BridgeEvent) {
    const item = record(e.payload) as unknown as SessionIndexItem;
    if (!item.sessionId || this.lists.view !== "active") return;
    this.putItem(e.server, item);
    this.changed();
  }

  // A hidden session opens the one that adopted it, or its parent.
  private onNotificationActivated(e: BridgeEvent) {
    const id = typeof e.payload === "string" ? e.payload : str(record(e.payload).sessionId);
    if (!id) return;
    const item = this.find(id);
    const target = item?.hidden ? (item.adoptedBy ?? item.parentSessionId ?? id) : id;
    this.select(target);
  }

  // {"sessionId"} from the engine, a bare id from the desktop layer.
  private onSessionDeleted(e: BridgeEvent) {
    const id = typeof e.payload === "string" ? e.payload : str(record(e.payload).sessionId);
    if (!id) return;
    // Deleted behind the page's back while open: say so.
    const gone = this.shown.selected === id && !this.deleting.has(id);
    this.forget(id);
    if (gone) this.setError(NOT_FOUND);
    this.changed();
  }

  private onSessionTitle(e: BridgeEvent) {
    const p = record(e.payload);
    const id = str(p.sessionId);
    const title = str(p.title);
    if (!id || title === undefined) return;
    const locked = p.titleLocked === true;
    this.editItem(id, (i) => (i.titleLocked && !locked ? i : { ...i, title, titleLocked: locked }));
    this.changed();
  }

  private onIssuesChanged(e: BridgeEvent) {
    const p = record(e.payload);
    const id = str(p.sessionId);
    if (!id) return;
    this.editItem(id, (i) => ({ ...i, issues: list(p.issues) }));
    this.changed();
  }

  private dropOverrides(e: BridgeEvent, keys: (keyof ComposerOverride)[]) {
    const p = record(e.payload);
    const id = str(p.sessionId) ?? str(record(p.item).sessionId);
    if (!id || !this.waiting.dropOverrides(id, keys)) return;
    this.changed();
  }

  private onQueueChanged(e: BridgeEvent) {
    const p = record(e.payload);
    const id = str(p.sessionId);
    if (!id) return;
    const q = list(p.queued);
    if (q.length === 0) this.running.dropQueued(id);
    else this.running.setQueued(id, q);
    this.changed();
  }

  private onServing(e: BridgeEvent) {
    const p = record(e.payload);
    const id = str(p.sessionId);
    if (!id) return;
    this.running.setServing(id, list(p.ports));
    this.changed();
  }

  private onAgentEvent(e: BridgeEvent) {
    const ev = record(e.payload) as unknown as AgentEvent;
    const id = ev.sessionId;
    const p = record(ev.payload);
    const type = str(p.type);
    if (!id || !type) return;
    const live = this.running;
    switch (type) {
      case "repo_changed": {
        const item = this.find(id);
        if (item) this.deps.repoChanged?.(item);
        break;
      }
      case "agent_switched": {
        const to = str(p.to);
        if (to) this.editItem(id, (i) => ({ ...i, harness: to }));
        break;
      }
      case "delta":
        this.onDelta(id, ev, p);
        this.changed();
        return;
      case "user_message":
        if (!ev.subagent) {
          if (p.queued === true) {
            const q = this.running.queued.get(id) ?? [];
            if (q.length > 0) live.setQueued(id, q.slice(1));
          }
          this.loaded.setWorking(id, 0);
          const now = new Date(this.deps.now()).toISOString();
          this.editItem(id, (i) => ({ ...i, aside: false, continueAt: null, continueOff: false, modified: now }));
        }
        break;
      case "model_request_started":
        this.loaded.setWorking(id, 0);
        break;
      case "usage_update":
        if (typeof p.reasoningTokens === "number") this.loaded.setWorking(id, p.reasoningTokens);
        break;
      case "turn_completed":
        this.loaded.dropWorking(id);
        break;
      case "background_tasks_changed": {
        const tasks = list(p.tasks);
        live.setServing(id, []);
        live.setTasks(id, tasks);
        if (tasks.length === 0) {
          const item = this.find(id);
          if (!item || this.running.statusOf(item) !== "in_progress") live.dropAsks(id);
        }
        break;
      }
      case "permission_requested":
      case "questions_asked": {
        const requestId = str(p.requestId);
        if (requestId) {
          live.addAsk(id, requestId);
          live.keepAskEvent(ev);
        }
        void this.announce(id, "asking", type === "permission_requested" ? "Needs permission" : "Needs an answer");
        break;
      }
      case "secret_requested": {
        const requestId = str(p.requestId);
        if (requestId && p.bot !== true) {
          live.addSecret(id, requestId);
          void this.announce(id, "asking", "Needs a secret");
        }
        break;
      }
      case "secret_answered": {
        const requestId = str(p.requestId);
        if (requestId) live.removeSecret(id, requestId);
        break;
      }
      case "permission_decided": {
        const requestId = str(p.requestId);
        if (requestId) {
          live.removeAsk(id, requestId);
          live.dropAskEvent(id, requestId);
        }
        this.deps.notices.dropForSession(id, ["asking"]);
        break;
      }
    }
    if (type !== "usage_update") this.mergeLive(id, ev, p);
    this.changed();
  }

  // {"type":"delta","delta":kind,"block":{messageId,index},...}
  private onDelta(id: string, ev: AgentEvent, p: Record<string, unknown>) {
    if (ev.subagent) return;
    const t = this.loaded;
    const kind = str(p.delta);
    const block = record(p.block);
    if (kind === "block_start") {
      const type = record(p.blockType);
      const btype = str(type.type) ?? "text";
      t.setStream(id, {
        index: Number(block.index ?? 0),
        messageId: str(block.messageId),
        type: btype,
        text: "",
        name: str(type.name),
        id: str(type.id),
      });
      if (ev.harness !== "fx") {
        if (btype === "thinking") t.setWorking(id, 0);
        else t.dropWorking(id);
      }
    } else if (kind === "text_delta" || kind === "input_delta") {
      const s = t.stream.get(id);
      const piece = kind === "text_delta" ? str(p.text) : str(p.partialJson);
      if (s) {
        t.setStream(id, { ...s, text: s.text + (piece ?? "") });
      } else if (kind === "text_delta") {
        // Its start came before this page did (a reload mid-reply).
        t.setStream(id, { index: Number(block.index ?? 0), messageId: str(block.messageId), type: "text", text: piece ?? "" });
      }
    } else {
      t.dropStream(id);
    }
  }

  // Into the loaded transcript, or the recent buffer when none is loaded.
  private mergeLive(id: string, ev: AgentEvent, p: Record<string, unknown>) {
    const store = this.loaded;
    if (!store.transcripts.has(id)) {
      store.keepRecent(id, ev);
      return;
    }
    // The event that completes the streamed block replaces it in one step.
    const s = store.stream.get(id);
    const type = str(p.type);
    const block = record(p.block);
    const sameBlock =
      (type === "assistant_text" || type === "reasoning") &&
      Number(block.index) === s?.index &&
      (s?.messageId === undefined || str(block.messageId) === s.messageId);
    if (s && (sameBlock || (type === "tool_call_started" && str(p.callId) === s.id))) {
      store.dropStream(id);
    }
    store.update(id, (t) => ({ ...t, events: mergeEvents(t.events, [ev]) }));
  }

  private onLiveState(e: BridgeEvent) {
    const server = e.server;
    const p = record(e.payload);
    const live = this.running;
    const ofServer = (id: string) => this.serverOf(id) === server;
    live.dropMachine(ofServer);
    for (const raw of list(p.asks)) {
      const ask = record(raw);
      const id = str(ask.sessionId);
      const requestId = str(record(ask.payload).requestId);
      if (id && requestId) {
        live.addAsk(id, requestId);
        if (str(ask.id)) live.keepAskEvent(ask as unknown as AgentEvent);
      }
    }
    for (const raw of list(p.secrets)) {
      const s = record(raw);
      const inner = record(s.payload);
      const id = str(s.sessionId);
      const requestId = str(inner.requestId) ?? str(s.requestId);
      if (id && requestId && inner.bot !== true) live.addSecret(id, requestId);
    }
    for (const raw of list(p.tasks)) {
      const t = record(raw);
      const id = str(t.sessionId);
      if (id) live.putTasks(id, list(record(t.payload).tasks));
    }
    for (const raw of list(p.serving)) {
      const s = record(raw);
      const id = str(s.sessionId);
      if (id) live.putServing(id, list(s.ports));
    }
    for (const raw of list(p.queued)) {
      const q = record(raw);
      const id = str(q.sessionId);
      if (id) live.setQueued(id, list(q.queued));
    }
    const asking = this.asking();
    for (const n of this.deps.notices.notices) {
      if (n.kind === "asking" && ofServer(n.sessionId) && !asking.has(n.sessionId)) {
        this.deps.notices.remove(n.key);
      }
    }
    // An ask the machine no longer holds (its agent ended, the server
    // restarted) leaves the transcripts: its card can no longer be answered.
    for (const id of [...this.loaded.transcripts.keys()]) {
      if (!ofServer(id)) continue;
      const open = live.asks.get(id);
      this.loaded.update(id, (t) => {
        const events = t.events.filter((e) => !isAskEvent(e) || open?.has(str(e.payload.requestId) ?? "") === true);
        return events.length === t.events.length ? t : { ...t, events };
      });
    }
    for (const raw of list(p.asks)) {
      const ask = record(raw) as unknown as AgentEvent;
      if (ask.id) this.loaded.update(ask.sessionId, (t) => ({ ...t, events: mergeEvents(t.events, [ask]) }));
    }
    this.changed();
    this.call("flush_held_flags", { machine: server }, LOCAL).catch((err) => this.deps.log(`[held] ${errorText(err)}`));
    for (const id of [...this.loaded.transcripts.keys()]) if (ofServer(id)) void this.catchUp(id);
    for (const id of [this.shown.selected, ...this.shown.onScreen]) {
      if (id && ofServer(id) && !this.loaded.transcripts.has(id)) void this.loadTranscript(id, this.selections(), null);
    }
    // Items re-read after the list, so the newer answer is the one kept.
    const mark = live.mark();
    void this.loadLists(server).then((taken) => {
      if (taken) {
        this.settleLive(server, mark);
        this.changed();
      }
      for (const id of [...this.loaded.transcripts.keys()]) if (ofServer(id)) void this.reread(id);
    });
  }

  // ---- actions ----------------------------------------------------------------

  async setFlags(sessionId: string, change: FlagChange): Promise<boolean> {
    const server = this.serverOf(sessionId);
    const item = this.find(sessionId);
    const onlyAsidePinned = Object.keys(change).every((k) => k === "aside" || k === "pinned");
    if (!this.deps.reachable(server)) {
      if (onlyAsidePinned) {
        try {
          if (this.lists.held.some((h) => h.sessionId === sessionId)) {
            await this.call("unhold_session_flags", { sessionId }, LOCAL);
          }
          await this.call("hold_session_flags", { machine: server, sessionId, aside: change.aside ?? null, pinned: change.pinned ?? null }, LOCAL);
          await this.loadHeld();
          return true;
        } catch (err) {
          this.deps.log(`[held] ${errorText(err)}`);
          return false;
        }
      }
      if (change.archived !== undefined && !this.deps.isCloud?.(server)) {
        const machine = this.deps.machineName?.(server) ?? server;
        this.setError(
          `${machine} isn't connected, so this task can't be settled there. To clear its tasks from here, remove ${machine} in Settings → Servers.`,
        );
        this.changed();
        return false;
      }
    }
    try {
      const next = await this.call<SessionIndexItem | null>(
        "set_session_flags",
        {
          sessionId,
          archived: change.archived ?? null,
          pinned: change.pinned ?? null,
          hidden: change.hidden ?? null,
          aside: change.aside ?? null,
        },
        server,
      );
      if (next) this.applyItem(server, next);
      else if (item && change.archived !== undefined && change.archived !== (this.lists.view === "settled")) this.dropItem(sessionId);
      this.changed();
      return true;
    } catch (err) {
      this.showError(err, sessionId);
      return false;
    }
  }

  // The hidden children of a session that run on other machines.
  private remoteChildren(sessionId: string): string[] {
    const home = this.serverOf(sessionId);
    const out: string[] = [];
    for (const [server, list] of this.lists.items) {
      if (server === home) continue;
      for (const i of list) if (i.hidden && (i.parentSessionId === sessionId || i.adoptedBy === sessionId)) out.push(i.sessionId);
    }
    return out;
  }

  // A cloud machine none of whose sessions but this one is left unsettled
  // (`settledCount`: none left at all, settled ones too, as a delete needs:
  // dropping the machine deletes them with it).
  private lastOnCloud(sessionId: string, settledCount = false): string | null {
    const server = this.serverOf(sessionId);
    if (server === LOCAL || !this.deps.isCloud?.(server)) return null;
    const others = (this.lists.items.get(server) ?? []).some((i) => i.sessionId !== sessionId && (settledCount || !i.archived));
    return others ? null : server;
  }

  private async dropCloudMachine(server: string): Promise<boolean> {
    try {
      await this.call("drop_cloud_machine", { id: server }, LOCAL);
      return true;
    } catch (err) {
      this.setError(`Couldn't delete its cloud machine: ${errorText(err)}`);
      this.changed();
      return false;
    }
  }

  async settle(sessionId: string, fromBot = false): Promise<boolean> {
    const item = this.find(sessionId);
    const announce = this.inSpace(sessionId);
    const cloud = this.lastOnCloud(sessionId);
    const children = this.remoteChildren(sessionId);
    const ok = await this.setFlags(sessionId, { archived: true });
    if (!ok) return false;
    for (const child of children) void this.setFlags(child, { archived: true });
    if (cloud) void this.dropCloudMachine(cloud);
    this.deps.playSound("/celebration.wav");
    if (item?.worktreeName && !item.worktreeRemoved) {
      if (fromBot) void this.cleanup.remove(sessionId, false);
      else void this.cleanup.start(sessionId, "notice", item.worktreeName, { title: item.title, announce });
    }
    if (this.shown.selected === sessionId) this.select(null);
    return true;
  }

  // Back into the active list, selected, with the view and search cleared.
  async unsettle(sessionId: string): Promise<boolean> {
    const children = this.remoteChildren(sessionId);
    const ok = await this.setFlags(sessionId, { archived: false });
    if (!ok) return false;
    for (const child of children) void this.setFlags(child, { archived: false });
    this.lists.setQuery("");
    this.setView("active");
    this.select(sessionId);
    return true;
  }

  async fork(sessionId: string, worktree: boolean) {
    const server = this.serverOf(sessionId);
    try {
      const view = await this.call<Record<string, unknown>>("fork_session", { sessionId, forkId: this.deps.uuid(), worktree }, server);
      const id = str(view.sessionId);
      if (!id) return;
      const { events: _e, olderBefore: _o, lite: _l, ...item } = view;
      this.putItem(server, item as unknown as SessionIndexItem);
      this.adopt(id, view);
      this.select(id);
    } catch (err) {
      this.showError(err, sessionId);
    }
  }

  async detach(sessionId: string) {
    const server = this.serverOf(sessionId);
    try {
      const item = await this.call<SessionIndexItem | null>("detach_session", { sessionId }, server);
      if (item) this.applyItem(server, item);
      this.changed();
    } catch (err) {
      this.showError(err, sessionId);
    }
  }

  // Hands a task to a bot; the call goes to the bot's machine.
  async attach(sessionId: string, botId: string, botServer: string) {
    try {
      const item = await this.call<SessionIndexItem | null>("attach_session", { sessionId, bot: botId }, botServer);
      if (item) this.applyItem(this.serverOf(sessionId), item);
      this.changed();
    } catch (err) {
      this.showError(err, sessionId);
    }
  }

  // What a delete of the session takes from its worktree; empty without one.
  async deleteNote(sessionId: string): Promise<string> {
    const item = this.find(sessionId);
    const name = item?.worktreeName;
    if (!name || item.worktreeRemoved) return "";
    try {
      const d = await this.call<WorktreeDisposition>("worktree_disposition", { sessionId }, this.serverOf(sessionId));
      return d ? deleteNote(name, d) : "";
    } catch (err) {
      return `${name} and its branch will be deleted too; what is in it could not be read: ${errorText(err)}`;
    }
  }

  async deleteSession(sessionId: string): Promise<boolean> {
    const server = this.serverOf(sessionId);
    const hiddenKids = (this.lists.items.get(server) ?? []).filter((i) => i.hidden && (i.parentSessionId === sessionId || i.adoptedBy === sessionId));
    const farKids = this.remoteChildren(sessionId);
    const cloud = this.lastOnCloud(sessionId, true);
    // Unless the answer says they go, children elsewhere stay.
    const keepsKids =
      farKids.length === 0
        ? true
        : await this.call<boolean>("session_keeps_children", { sessionId }, server).then(
            (kept) => kept !== false,
            () => true,
          );
    this.deleting.add(sessionId);
    try {
      // The last session of a cloud machine goes with the machine.
      if (cloud) {
        if (!(await this.dropCloudMachine(cloud))) return false;
      } else await this.call("delete_session", { sessionId }, server);
    } catch (err) {
      this.showError(err, sessionId, true);
      void this.reread(sessionId);
      return false;
    } finally {
      this.deleting.delete(sessionId);
    }
    this.forget(sessionId);
    this.changed();
    for (const kid of hiddenKids) void this.reread(kid.sessionId);
    if (!keepsKids)
      for (const kid of farKids)
        void this.call("delete_session", { sessionId: kid }, this.serverOf(kid)).then(
          () => {
            this.forget(kid);
            this.changed();
          },
          (err) => this.deps.log(`[store] could not delete a child of a deleted task: ${errorText(err)}`),
        );
    return true;
  }

  // ---- sending --------------------------------------------------------------

  async send(input: SendInput): Promise<string | null> {
    const existing = input.sessionId ? this.find(input.sessionId) : undefined;
    const label = harnessLabel(input.harness);
    const running = existing ? this.running.statusOf(existing) === "in_progress" : false;
    const switching = existing !== undefined && existing.harness !== input.harness;
    if (switching && running) {
      this.setError(`Wait for this turn to finish before switching to ${label}.`);
      this.changed();
      return null;
    }
    const cwd = input.cwd ?? existing?.cwd ?? null;
    if (!cwd) {
      this.setError("Attach a project first.");
      this.changed();
      return null;
    }
    const fresh = !existing;
    const sessionId = input.sessionId ?? this.deps.uuid();
    // A new task goes to the machine of its folder.
    const server = input.server ?? (input.sessionId ? this.serverOf(sessionId) : serverOfPath(cwd));
    const provisionalId = `${PROVISIONAL}${this.deps.uuid()}`;
    const t = this.loaded.transcripts.get(sessionId);
    // A new session's first real event may be seq 0: the provisional one
    // must not sort after it, or both bubbles show until the answer.
    const seq = t && t.events.length > 0 ? Math.max(...t.events.map((e) => e.seq)) + 1 : 0;
    const provisional: AgentEvent = {
      id: provisionalId,
      sessionId,
      harness: input.harness,
      seq,
      payload: { type: "user_message", text: input.prompt, images: input.images ?? [], issues: [], queued: false },
    };
    const now = new Date(this.deps.now()).toISOString();
    const transcripts = this.loaded;
    const withoutProvisional = () => transcripts.update(sessionId, (cur) => ({ ...cur, events: cur.events.filter((e) => e.id !== provisionalId) }));
    if (fresh) {
      const item: SessionIndexItem = {
        sessionId,
        harness: input.harness,
        title: titleFromPrompt(input.prompt),
        status: "in_progress",
        cwd,
        projectPath: cwd,
        created: now,
        modified: now,
        archived: false,
        pinned: false,
        model: input.model,
      };
      this.putItem(server, item);
      transcripts.set({ sessionId, events: [provisional], olderBefore: null, lite: false, item });
      if (!input.keepSelection) this.shown.select(sessionId);
    } else if (t) {
      transcripts.set({ ...t, events: [...t.events, provisional] });
    }
    const wasRunning = running;
    this.running.set(sessionId, "in_progress");
    transcripts.setWorking(sessionId, 0);
    this.changed();
    const fail = (err: unknown) => {
      if (fresh) {
        transcripts.drop(sessionId);
        this.running.clear(sessionId);
        transcripts.dropWorking(sessionId);
        this.dropItem(sessionId);
        if (this.shown.selected === sessionId) this.shown.select(null, false);
      } else {
        withoutProvisional();
        if (!wasRunning) this.running.set(sessionId, "idle");
      }
      this.showError(err, sessionId);
      return null;
    };
    // The bubble shows the copy of this machine's files to the session's.
    let attachmentPaths = input.attachmentPaths ?? [];
    if (server !== LOCAL && attachmentPaths.length > 0 && this.deps.upload) {
      const showUpload = (percent: number | undefined) => {
        transcripts.update(sessionId, (cur) => ({
          ...cur,
          events: cur.events.map((e) => (e.id === provisionalId ? { ...e, payload: { ...e.payload, uploadProgress: percent } } : e)),
        }));
        this.changed();
      };
      showUpload(0);
      try {
        attachmentPaths = await this.deps.upload(server, attachmentPaths, sessionId, showUpload);
      } catch (err) {
        return fail(err);
      }
      showUpload(undefined);
    }
    if (switching) {
      try {
        await this.call(
          "switch_agent",
          { sessionId, harness: input.harness, model: input.model, effort: input.effort ?? null, permissionMode: input.permissionMode, fast: input.fast },
          server,
        );
      } catch (err) {
        return fail(isUnknownCommand(err) ? `Update this server to switch a task to ${label}.` : err);
      }
    }
    try {
      const answer = record(
        await this.call(
          "send_msg",
          {
            sessionId,
            prompt: input.prompt,
            attachmentPaths,
            harness: input.harness,
            model: input.model,
            effort: input.effort ?? null,
            permissionMode: input.permissionMode,
            fast: input.fast,
            cwd,
            branch: fresh && !input.useWorktree ? (input.branch ?? null) : null,
            useWorktree: fresh ? (input.useWorktree ?? false) : false,
            worktreeName: null,
            baseRef: fresh && input.useWorktree ? (input.baseRef ?? null) : null,
            isNewSession: fresh,
            ...(fresh && input.issueIds?.length ? { issueIds: input.issueIds } : {}),
            device: input.device ?? null,
            sentAt: localTimestamp(new Date(this.deps.now())),
          },
          server,
        ),
      );
      const issues = Array.isArray(answer.issues) ? answer.issues : undefined;
      if (answer.snapshot) {
        const snap = record(answer.snapshot);
        const { events: _e, olderBefore: _o, lite: _l, ...item } = snap;
        this.putItem(server, item as unknown as SessionIndexItem);
        this.adopt(sessionId, snap);
      } else if (answer.queued) {
        withoutProvisional();
        // queue_changed may have brought it already.
        const queue = this.running.queued.get(sessionId) ?? [];
        const qid = record(answer.queued).id;
        if (qid === undefined || !queue.some((q) => record(q).id === qid)) this.running.setQueued(sessionId, [...queue, answer.queued]);
      }
      if (issues) this.editItem(sessionId, (i) => ({ ...i, issues }));
      // What went wrong before this send no longer holds.
      this.setError(null);
      if (!fresh) {
        this.editItem(sessionId, (i) => ({
          ...i,
          model: input.model,
          effort: input.effort ?? null,
          permissionMode: input.permissionMode,
          fast: input.fast,
          aside: false,
          modified: new Date(this.deps.now()).toISOString(),
        }));
      }
      this.changed();
      return sessionId;
    } catch (err) {
      return fail(err);
    }
  }

  // ---- older pages and titles ----------------------------------------------

  // The next older page (16 turns), retried after 1, 2 and 4 seconds.
  async loadOlder(sessionId: string): Promise<boolean> {
    const store = this.loaded;
    const t = this.loaded.transcripts.get(sessionId);
    if (!t || t.olderBefore === null || store.isLoadingOlder(sessionId)) return false;
    const before = t.olderBefore;
    store.startOlder(sessionId);
    this.changed();
    try {
      for (let attempt = 0; ; attempt++) {
        try {
          const page = await this.call<{ events?: unknown; olderBefore?: unknown }>(
            "get_session_page",
            this.transcriptArgs(sessionId, { before, turns: 16 }),
            this.serverOf(sessionId),
          );
          const now = this.loaded.transcripts.get(sessionId);
          if (!now || now.olderBefore !== before) return false;
          const events = list(page?.events) as AgentEvent[];
          store.addOlderPage(sessionId, now.events.length > 0 ? { firstId: now.events[0].id, before } : null);
          store.set({
            ...now,
            events: prependEvents(now.events, events),
            olderBefore: typeof page?.olderBefore === "number" ? page.olderBefore : null,
          });
          return true;
        } catch (err) {
          if (isCancelled(err)) return false;
          this.deps.log(`failed to load older turns: ${errorText(err)}`);
          if (attempt >= 3) return false;
          await new Promise<void>((r) => this.deps.setTimeout(r, 1000 * 2 ** attempt));
        }
      }
    } finally {
      store.endOlder(sessionId);
      this.changed();
    }
  }

  // Back at the bottom: the older pages go again, down to the first one.
  dropOlder(sessionId: string) {
    const store = this.loaded;
    const pages = store.olderPages(sessionId);
    const t = this.loaded.transcripts.get(sessionId);
    store.dropOlderPages(sessionId);
    if (!pages || pages.length === 0 || !t || store.isLoadingOlder(sessionId)) return;
    const first = pages[0];
    const at = t.events.findIndex((e) => e.id === first.firstId);
    if (at <= 0) return;
    store.set({ ...t, events: t.events.slice(at), olderBefore: first.before });
    this.changed();
  }

  // Tool calls whose input or result was cut short, read in full.
  private callsAsked = new Set<string>();
  async loadCalls(sessionId: string, callIds: string[]): Promise<void> {
    const wanted = callIds.filter((c) => !this.callsAsked.has(`${sessionId}\n${c}`));
    if (wanted.length === 0) return;
    for (const c of wanted) this.callsAsked.add(`${sessionId}\n${c}`);
    try {
      const events = await this.call<AgentEvent[] | null>("get_session_calls", { sessionId, callIds: wanted }, this.serverOf(sessionId));
      if (!this.loaded.transcripts.has(sessionId) || !Array.isArray(events) || events.length === 0) return;
      this.loaded.update(sessionId, (t) => ({ ...t, events: mergeEvents(t.events, events) }));
      this.changed();
    } catch (err) {
      for (const c of wanted) this.callsAsked.delete(`${sessionId}\n${c}`);
      if (!isUnknownCommand(err)) this.deps.log(`could not read calls: ${errorText(err)}`);
    }
  }

  async rename(sessionId: string, title: string): Promise<void> {
    const next = title.trim();
    const item = this.find(sessionId);
    if (next === "" || (item && item.title === next)) return;
    const before = item?.title;
    this.editItem(sessionId, (i) => ({ ...i, title: next, titleLocked: true }));
    this.changed();
    try {
      await this.call("rename_session", { sessionId, title: next }, this.serverOf(sessionId));
    } catch (err) {
      this.deps.log(`rename failed: ${errorText(err)}`);
      if (before !== undefined) this.editItem(sessionId, (i) => ({ ...i, title: before }));
      this.changed();
    }
  }

  // The last visible queued message taken back, or null when none waits.
  async cancelQueued(sessionId: string): Promise<{ text: string; attachmentPaths: string[] } | null> {
    try {
      const taken = record(await this.call("cancel_queued", { sessionId }, this.serverOf(sessionId)));
      if (!taken.id && taken.text === undefined) return null;
      const left = (this.running.queued.get(sessionId) ?? []).filter((q) => record(q).id !== taken.id);
      this.running.setQueued(sessionId, left);
      this.changed();
      return {
        text: str(taken.text) ?? "",
        attachmentPaths: list(taken.attachmentPaths).filter((x): x is string => typeof x === "string"),
      };
    } catch (err) {
      this.showError(err, sessionId);
      return null;
    }
  }

  async interrupt(sessionId: string): Promise<void> {
    try {
      await this.call("interrupt_session", { sessionId }, this.serverOf(sessionId));
    } catch (err) {
      this.showError(err, sessionId);
    }
  }

  // The composer's choices for one session, kept while it is selected.
  setOverride(sessionId: string, patch: ComposerOverride) {
    this.waiting.setOverride(sessionId, patch);
    this.changed();
  }
}
