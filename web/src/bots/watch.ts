// The stall watch for the window: per bot the stalls its card shows, the
// nudges sent for stalls computed here, and the word to the user when new
// stalls come while the window is away.
import type { PrMark } from "../pulls/state";
import { errorText, type Bridge, type SessionIndexItem, type SessionStatus } from "../store/types";
import { LOCAL } from "../bridge/paths";
import { botChats, currentChat, machineOf, type Bot } from "./bots";
import { computeStalls, judgedStalls, Judgements, type ReadyMarks, type Stall } from "./stallWatch";
import { DISMISSED_KEPT, keepLast, NUDGED_KEPT, problemOf, WATCH_EVERY_MS, type FixAsk } from "./stalls";
import { botTaskRows, type TaskRow } from "./tasks";

export interface WatchDeps {
  bridge: Bridge;
  bots: () => Bot[];
  items: () => SessionIndexItem[];
  statusOf: (item: SessionIndexItem) => SessionStatus;
  asking: () => ReadonlySet<string>;
  background: (sessionId: string) => boolean;
  serverOf: (sessionId: string) => string;
  prOf: (item: SessionIndexItem) => PrMark | null;
  // When the project's pull requests were last read, if they were.
  prReadAt: (item: SessionIndexItem) => number | null;
  now: () => number;
  focused: () => boolean;
  // Another interface shows the chat (`viewed_elsewhere`).
  viewedElsewhere: (sessionId: string) => Promise<boolean>;
  overlayOn: () => boolean;
  readList: (key: "dismissed" | "nudged") => string[];
  writeList: (key: "dismissed" | "nudged", keys: string[]) => void;
  recordFixAsk: (sessionId: string, ask: FixAsk) => void;
  pruneFixAsks: (now: Map<string, { pr: number | null; status: string | null }>) => void;
  log: (text: string) => void;
  setInterval: (fn: () => void, ms: number) => unknown;
}

export function waitingNote(n: number): string {
  return `${n} ${n === 1 ? "task" : "tasks"} waiting on you`;
}

export class StallWatch {
  readonly judgements: Judgements;
  private marks: ReadyMarks = new Map();
  private stalls = new Map<string, Stall[]>();
  private seen = new Map<string, Set<string>>();
  private sending = new Set<string>();
  private startedAt: number | null = null;
  private listeners = new Set<() => void>();
  version = 0;

  constructor(private deps: WatchDeps) {
    this.judgements = new Judgements(deps.bridge, () => this.recompute(), deps.log);
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  getVersion = (): number => this.version;

  start(): void {
    if (this.startedAt !== null) return;
    this.startedAt = this.deps.now();
    for (const event of ["live_state", "bot_stalls_changed"]) {
      void this.deps.bridge
        .listen(event, (e) => {
          const machine = Judgements.machineOfEvent(e.server);
          const p = (e.payload ?? {}) as Record<string, unknown>;
          if (event === "live_state") this.judgements.liveState(machine, p.stalls);
          else this.judgements.botChanged(machine, p as never);
        })
        .catch((err) => this.deps.log(`[stalls] could not listen: ${errorText(err)}`));
    }
    this.deps.setInterval(() => this.recompute(), WATCH_EVERY_MS);
  }

  // The stalls a bot's card shows: ready and waiting, not dismissed.
  cardStalls(botId: string): Stall[] {
    const dismissed = new Set(this.deps.readList("dismissed"));
    return (this.stalls.get(botId) ?? []).filter((s) => s.kind !== "fix" && !dismissed.has(s.key));
  }

  dismiss(keys: string[]): void {
    this.deps.writeList("dismissed", keepLast(this.deps.readList("dismissed"), keys, DISMISSED_KEPT));
    this.bump();
  }

  private bump() {
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }

  recompute(): void {
    const bots = this.deps.bots();
    if (bots.length === 0) return;
    this.start();
    const items = this.deps.items();
    const asking = this.deps.asking();
    const now = this.deps.now();
    const round = new Set<string>();
    const prState = new Map<string, { pr: number | null; status: string | null }>();
    for (const bot of bots) {
      const machine = machineOf(bot);
      const judges = this.judgements.judges(machine);
      if (judges === undefined) {
        void this.judgements.read(machine);
        continue;
      }
      const chats = botChats(items, bot).map((c) => c.sessionId);
      const rows = botTaskRows(items, chats, {
        status: this.deps.statusOf,
        asking,
        background: this.deps.background,
        serving: () => [],
      });
      for (const r of rows) {
        // Only a pull request read here can tell an ask is done.
        const pr = this.deps.prOf(r.item);
        if (pr) prState.set(r.item.sessionId, { pr: pr.number, status: problemOf(pr) });
      }
      let stalls: Stall[];
      if (judges) {
        const judgement = this.judgements.of(machine, bot.id);
        const known = new Map<string, TaskRow>(rows.map((r) => [r.item.sessionId, r]));
        stalls = judgement ? judgedStalls(judgement, known) : [];
        for (const f of judgement?.fixes ?? []) this.deps.recordFixAsk(f.sessionId, { pr: f.pr, status: f.status, at: f.at });
      } else {
        stalls = computeStalls(
          rows.map((r) => ({
            item: r.item,
            busy: r.busy,
            background: r.background,
            asking: r.asking,
            pr: this.deps.prOf(r.item),
            prReadAt: this.deps.prReadAt(r.item) ?? undefined,
          })),
          this.marks,
          now,
        );
        this.nudge(stalls, round);
      }
      this.stalls.set(bot.id, stalls);
      this.tell(bot, stalls);
    }
    this.deps.pruneFixAsks(prState);
    this.bump();
  }

  private nudge(stalls: Stall[], round: Set<string>) {
    if (this.startedAt === null || this.deps.now() - this.startedAt < WATCH_EVERY_MS) return;
    const nudged = new Set(this.deps.readList("nudged"));
    for (const s of stalls) {
      if (!(s.kind === "ready" || !s.need) || s.checking) continue;
      if (nudged.has(s.key) || this.sending.has(s.key) || round.has(s.key)) continue;
      round.add(s.key);
      this.sending.add(s.key);
      const sessionId = s.item.sessionId;
      void this.deps.bridge
        .call<boolean | null>(
          "nudge_bot",
          { sessionId, problem: s.problem ?? null, ready: s.kind === "ready" && s.pr ? s.pr.number : null },
          { server: this.deps.serverOf(sessionId) },
        )
        .then((answer) => {
          if (answer === false) return;
          this.deps.writeList("nudged", keepLast(this.deps.readList("nudged"), [s.key], NUDGED_KEPT));
          if (answer === true && s.kind === "fix" && s.pr && s.status)
            this.deps.recordFixAsk(sessionId, { pr: s.pr.number, status: s.status, at: this.deps.now() });
        })
        .catch(() => {
          // tried again at the next round
        })
        .finally(() => this.sending.delete(s.key));
    }
  }

  // New stalls on a bot's card while the window is away: the overlay, else
  // a system notification; never for the first computation of a bot.
  private tell(bot: Bot, stalls: Stall[]) {
    const shown = stalls.filter((s) => s.kind !== "fix");
    const before = this.seen.get(bot.id);
    this.seen.set(bot.id, new Set([...(before ?? []), ...shown.map((s) => s.key)]));
    if (!before) return;
    const fresh = shown.filter((s) => !before.has(s.key));
    if (fresh.length === 0 || this.deps.focused()) return;
    const chat = currentChat(this.deps.items(), bot);
    if (!chat) return;
    const note = waitingNote(shown.length);
    void this.deps.viewedElsewhere(chat.sessionId).then(async (elsewhere) => {
      if (elsewhere) return;
      const rows = shown.map((s) => ({
        id: s.item.sessionId,
        title: s.item.title,
        projectPath: s.item.projectPath,
        modified: s.item.modified,
        need: s.need ?? null,
        ready: s.kind === "ready",
        pr: s.pr?.number ?? null,
      }));
      const local = { server: LOCAL };
      try {
        if (this.deps.overlayOn() && (await this.deps.bridge.call<boolean>("devaze_running", {}, local).catch(() => false))) {
          await this.deps.bridge.call("devaze_done", { sessionId: chat.sessionId, note, rows }, local);
          return;
        }
        await this.deps.bridge.call("notify_session", { sessionId: chat.sessionId, kind: "asking", title: bot.name, body: note }, local);
      } catch (err) {
        // In a browser neither exists: the word goes to the log.
        this.deps.log(`[stalls] ${note}: ${errorText(err)}`);
      }
    });
  }
}
