// The one holder of sessions in the interface. Its parts each keep one
// concern with listeners of their own (the lists, the transcripts, what runs
// now, the drafts, what is shown); this class owns them with the layers it
// stands on (sessionCore: the state and the reads; sessionEvents: the
// bridge's events) and adds the actions, changes the parts and then tells
// them all at once. Every change goes through here; every pushed event
// lands here.

import { serverOf as serverOfPath } from "../bridge/paths";
import { harnessLabel } from "./harnesses";
import { localTimestamp } from "./time";
import { mergeEvents, prependEvents, PROVISIONAL } from "./transcript";
import { deleteNote } from "./worktreeCleanup";
import {
  errorText,
  isCancelled,
  isUnknownCommand,
  LOCAL,
  type AgentEvent,
  type ComposerOverride,
  type FlagChange,
  type SessionIndexItem,
  type WorktreeDisposition,
} from "./types";
import { list, record, str, titleFromPrompt, type SendInput } from "./sessionBasics";
import { SessionEvents } from "./sessionEvents";

export {
  EVICT_EVERY_MS,
  KEEP_LOADED,
  KEEP_VIEWED_MS,
  LOST_LIST_RETRIES,
  LOST_LIST_RETRY_MS,
  MAX_PREFETCHES,
  NOT_FOUND,
  titleFromPrompt,
  toTask,
  VIEWING_EVERY_MS,
  type SendInput,
  type StoreDeps,
} from "./sessionBasics";

export class SessionStore extends SessionEvents {
  // ---- actions ----------------------------------------------------------------

  async setFlags(sessionId: string, change: FlagChange): Promise<boolean> {
    const server = this.serverOf(sessionId);
    const item = this.find(sessionId);
    const onlyAsidePinned = Object.keys(change).every((k) => k === "aside" || k === "pinned");
    // A held change the user replaces goes first, so it is not laid over the new one.
    const dropHeld = async () => {
      if (!this.lists.held.some((h) => h.sessionId === sessionId)) return;
      await this.call("unhold_session_flags", { sessionId }, LOCAL);
      await this.loadHeld();
    };
    if (!this.deps.reachable(server)) {
      if (onlyAsidePinned) {
        try {
          await dropHeld();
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
      await dropHeld().catch((err) => this.deps.log(`[held] ${errorText(err)}`));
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
  protected remoteChildren(sessionId: string): string[] {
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
  protected lastOnCloud(sessionId: string, settledCount = false): string | null {
    const server = this.serverOf(sessionId);
    if (server === LOCAL || !this.deps.isCloud?.(server)) return null;
    const others = (this.lists.items.get(server) ?? []).some((i) => i.sessionId !== sessionId && (settledCount || !i.archived));
    return others ? null : server;
  }

  protected async dropCloudMachine(server: string): Promise<boolean> {
    try {
      await this.call("drop_cloud_machine", { id: server }, LOCAL);
      return true;
    } catch (err) {
      this.setError(`Couldn't delete its cloud machine: ${errorText(err)}`);
      this.changed();
      return false;
    }
  }

  // On a bot's task list: below one of the bot's chats by parent (else
  // adopter) through unsettled sessions, as the bot's task panel lists it.
  protected onBotTaskList(item: SessionIndexItem): boolean {
    if (item.routineRun || this.deps.isBotChat?.(item)) return false;
    const seen = new Set([item.sessionId]);
    let id = item.parentSessionId || item.adoptedBy;
    while (id && !seen.has(id)) {
      seen.add(id);
      const up = this.find(id);
      if (!up || up.archived || up.routineRun) return false;
      if (this.deps.isBotChat?.(up)) return true;
      id = up.parentSessionId || up.adoptedBy;
    }
    return false;
  }

  async settle(sessionId: string): Promise<boolean> {
    const item = this.find(sessionId);
    const botTask = item !== undefined && this.onBotTaskList(item);
    const announce = this.inSpace(sessionId);
    const cloud = this.lastOnCloud(sessionId);
    const children = this.remoteChildren(sessionId);
    const ok = await this.setFlags(sessionId, { archived: true });
    if (!ok) return false;
    for (const child of children) void this.setFlags(child, { archived: true });
    if (cloud) void this.dropCloudMachine(cloud);
    this.deps.playSound("/celebration.wav");
    if (item?.worktreeName && !item.worktreeRemoved) {
      if (botTask) void this.cleanup.remove(sessionId, false);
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
    const asked = input.sessionId ? this.find(input.sessionId) : undefined;
    const label = harnessLabel(input.harness);
    const running = asked ? this.running.statusOf(asked) === "in_progress" : false;
    const changingAgent = asked !== undefined && asked.harness !== input.harness;
    if (changingAgent && running) {
      this.setError(`Wait for this turn to finish before switching to ${label}.`);
      this.changed();
      return null;
    }
    // A bot's chat that changes its agent starts a new chat in the bot's
    // folder, on the bot's machine, rather than switching the old one.
    const newBotChat = changingAgent && this.deps.isBotChat?.(asked) === true;
    const existing = newBotChat ? undefined : asked;
    const switching = changingAgent && !newBotChat;
    const cwd = input.cwd ?? asked?.cwd ?? null;
    if (!cwd) {
      this.setError("Attach a project first.");
      this.changed();
      return null;
    }
    const fresh = !existing;
    const sessionId = newBotChat ? this.deps.uuid() : (input.sessionId ?? this.deps.uuid());
    // A new task goes to the machine of its folder.
    const server = input.server ?? (newBotChat ? this.serverOf(asked.sessionId) : input.sessionId ? this.serverOf(sessionId) : serverOfPath(cwd));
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
  protected callsAsked = new Set<string>();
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
      this.deps.log(`could not read calls: ${errorText(err)}`);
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
