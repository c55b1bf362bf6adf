// The bridge's events as the session store takes them: each pushed event
// changes the parts, then tells them together.

import { mergeEvents } from "./transcript";
import {
  errorText,
  isUnknownCommand,
  LOCAL,
  type AgentEvent,
  type BridgeEvent,
  type ComposerOverride,
  type SessionIndexItem,
  type SessionStatus,
} from "./types";
import { EVICT_EVERY_MS, isAskEvent, list, NOT_FOUND, record, str, VIEWING_EVERY_MS } from "./sessionBasics";
import { SessionCore } from "./sessionCore";

export abstract class SessionEvents extends SessionCore {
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
      on("bot_permission_changed", (e) => {
        this.dropOverrides(e, ["permissionMode"]);
        this.onSessionChanged(e);
      }),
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

  // ---- events ----------------------------------------------------------------

  protected onSessionStatus(e: BridgeEvent) {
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

  protected onSessionChanged(e: BridgeEvent) {
    const item = record(e.payload) as unknown as SessionIndexItem;
    if (!item.sessionId) return;
    this.applyItem(e.server, item);
    this.changed();
  }

  protected onSessionCreated(e: BridgeEvent) {
    const item = record(e.payload) as unknown as SessionIndexItem;
    if (!item.sessionId || this.lists.view !== "active") return;
    this.putItem(e.server, item);
    this.changed();
  }

  // A hidden session opens the one that adopted it, or its parent.
  protected onNotificationActivated(e: BridgeEvent) {
    const id = typeof e.payload === "string" ? e.payload : str(record(e.payload).sessionId);
    if (!id) return;
    const item = this.find(id);
    const target = item?.hidden ? (item.adoptedBy ?? item.parentSessionId ?? id) : id;
    this.select(target);
  }

  // {"sessionId"} from the engine, a bare id from the desktop layer.
  protected onSessionDeleted(e: BridgeEvent) {
    const id = typeof e.payload === "string" ? e.payload : str(record(e.payload).sessionId);
    if (!id) return;
    // Deleted behind the page's back while open: say so.
    const gone = this.shown.selected === id && !this.deleting.has(id);
    this.forget(id);
    if (gone) this.setError(NOT_FOUND);
    this.changed();
  }

  protected onSessionTitle(e: BridgeEvent) {
    const p = record(e.payload);
    const id = str(p.sessionId);
    const title = str(p.title);
    if (!id || title === undefined) return;
    const locked = p.titleLocked === true;
    this.editItem(id, (i) => (i.titleLocked && !locked ? i : { ...i, title, titleLocked: locked }));
    this.changed();
  }

  protected onIssuesChanged(e: BridgeEvent) {
    const p = record(e.payload);
    const id = str(p.sessionId);
    if (!id) return;
    this.editItem(id, (i) => ({ ...i, issues: list(p.issues) }));
    this.changed();
  }

  protected dropOverrides(e: BridgeEvent, keys: (keyof ComposerOverride)[]) {
    const p = record(e.payload);
    const id = str(p.sessionId) ?? str(record(p.item).sessionId);
    if (!id || !this.waiting.dropOverrides(id, keys)) return;
    this.changed();
  }

  protected onQueueChanged(e: BridgeEvent) {
    const p = record(e.payload);
    const id = str(p.sessionId);
    if (!id) return;
    const q = list(p.queued);
    if (q.length === 0) {
      this.running.dropQueued(id);
      this.changed();
      return;
    }
    // Messages already queued keep the attachments read for them; the
    // others (a send's answer puts its message in unread) are read now.
    const known = new Map<string, Record<string, unknown>>();
    for (const m of this.running.queued.get(id) ?? []) {
      const qid = str(record(m).id);
      if (qid) known.set(qid, record(m));
    }
    const fresh: Record<string, unknown>[] = [];
    const merged = q.map((raw) => {
      const m = record(raw);
      const qid = str(m.id);
      // Without an id the answer could not be matched to the message: no read.
      if (!qid) return raw;
      const before = known.get(qid);
      if (before?.attachments !== undefined) return { ...m, attachments: before.attachments };
      // One read per message: a change that comes while it is out waits for it.
      if (list(m.attachmentPaths).length > 0 && !this.queuedReads.has(`${id}\n${qid}`)) fresh.push(m);
      return raw;
    });
    this.running.setQueued(id, merged);
    this.changed();
    for (const m of fresh) void this.readQueuedAttachments(id, m);
  }

  // The queued messages ("{session}\n{id}") whose attachments are being read.
  private queuedReads = new Set<string>();

  // A queued message's attachments, read on the session's machine.
  protected async readQueuedAttachments(id: string, message: Record<string, unknown>) {
    const qid = str(message.id) ?? "";
    const key = `${id}\n${qid}`;
    this.queuedReads.add(key);
    let attachments: unknown;
    try {
      attachments = await this.call<unknown>("read_attachments", { paths: list(message.attachmentPaths) }, this.serverOf(id));
    } catch (err) {
      this.deps.log(`[store] could not read a queued message's attachments: ${errorText(err)}`);
      return;
    } finally {
      this.queuedReads.delete(key);
    }
    const queue = this.running.queued.get(id);
    if (!queue) return;
    let found = false;
    const next = queue.map((m) => {
      if (str(record(m).id) !== qid) return m;
      found = true;
      return { ...record(m), attachments: list(attachments) };
    });
    if (!found) return;
    this.running.setQueued(id, next);
    this.changed();
  }

  protected onServing(e: BridgeEvent) {
    const p = record(e.payload);
    const id = str(p.sessionId);
    if (!id) return;
    this.running.setServing(id, list(p.ports));
    this.changed();
  }

  protected onAgentEvent(e: BridgeEvent) {
    let ev = record(e.payload) as unknown as AgentEvent;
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
            if (q.length > 0) {
              live.setQueued(id, q.slice(1));
              // The queued message's image previews go with it to the event.
              const previews = list(record(q[0]).attachments)
                .map((a) => record(a))
                .filter((a) => typeof a.preview === "string")
                .map((a) => a.preview);
              const shown = Array.isArray(p.images) ? p.images : [];
              if (previews.length > 0 && shown.length === 0) {
                ev = { ...ev, payload: { ...ev.payload, images: previews.slice(0, 12) } };
              }
            }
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
      case "notice": {
        // The agent moved to another model (a fallback): the composer follows.
        const model = str(p.model);
        if (model && id === this.shown.selected) this.waiting.setOverride(id, { model });
        break;
      }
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
  protected onDelta(id: string, ev: AgentEvent, p: Record<string, unknown>) {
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
  protected mergeLive(id: string, ev: AgentEvent, p: Record<string, unknown>) {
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

  protected onLiveState(e: BridgeEvent) {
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
}
