// The window's one watch over stalled bot tasks: each machine's own
// judgements (`bot_stalls`, kept current by `live_state` and
// `bot_stalls_changed`), and for a machine too old to judge, the stalls
// computed here and nudged to the bot.
import { badgeOf, type PrMark } from "../pulls/state";
import { errorText, isUnknownCommand, type Bridge, type SessionIndexItem } from "../store/types";
import { LOCAL } from "../bridge/paths";
import { PROBLEMS, STALL_MS, problemOf, type FixAsk, type ProblemStatus } from "./stalls";
import type { TaskRow } from "./tasks";

export type StallKind = "ready" | "fix" | "waiting";

export interface Stall {
  item: SessionIndexItem;
  pr: PrMark | null;
  kind: StallKind;
  since: number;
  key: string;
  checking?: boolean;
  problem?: string;
  status?: ProblemStatus;
  need?: string | null;
  offline?: string;
  // The task's machine, named for a task of an unreachable machine.
  machine?: string;
  via: "server" | "repo";
}

// One bot's judgement as its machine sends it.
export interface Judgement {
  botId: string;
  chatId?: string;
  rows: {
    key: string;
    kind: "waiting" | "ready";
    checking?: boolean;
    since: number;
    need?: string | null;
    pr?: PrMark | null;
    item: SessionIndexItem;
    machine?: string | null;
    offline?: boolean;
  }[];
  tasks?: number;
  fixes?: ({ sessionId: string } & FixAsk)[];
  judged?: string[];
}

// When each task's pull request became ready: never, before the watch
// began, or at a time seen here.
export type ReadyMarks = Map<string, number>;
export const NEVER = -1;
export const BEFORE = 0;

export interface ComputeInput {
  item: SessionIndexItem;
  busy: boolean;
  background: boolean;
  asking: boolean;
  pr: PrMark | null;
  // When the pull request was last read, if known.
  prReadAt?: number;
}

const time = (text: string) => {
  const t = Date.parse(text);
  return Number.isNaN(t) ? 0 : t;
};

// The need text of a stall: the judged one, else the task's own when it was
// set at or after its last change.
export function needText(item: SessionIndexItem, judged?: string | null): string | null {
  if (judged) return judged;
  const need = item.need;
  if (need && typeof need.text === "string" && time(need.at) >= time(item.modified)) return need.text;
  return null;
}

// The stalls of tasks that their machine did not judge, oldest first. The
// ready marks are updated in place.
export function computeStalls(tasks: ComputeInput[], marks: ReadyMarks, now: number): Stall[] {
  const out: Stall[] = [];
  for (const t of tasks) {
    const { item, pr } = t;
    const id = item.sessionId;
    const modified = time(item.modified);
    const markKey = `${id}:${pr?.number ?? ""}`;
    const open = !!pr && pr.state === "OPEN" && !pr.isDraft;
    const badge = pr ? badgeOf(pr) : null;
    const ready = open && badge === "ready";
    const previous = marks.get(markKey);
    if (ready) {
      if (previous === undefined) marks.set(markKey, BEFORE);
      else if (previous === NEVER) marks.set(markKey, now);
    } else if (!(open && badge === "unknown" && previous !== undefined && previous !== NEVER)) {
      marks.set(markKey, NEVER);
    }
    if (t.busy || t.background || t.asking || item.aside || item.continueAt) continue;
    const mark = marks.get(markKey) ?? NEVER;
    const checking = open && badge === "unknown" && mark !== NEVER;
    if (pr && !checking && (badge === "unknown" || badge === "checksRunning" || badge === "merged")) continue;
    if (ready || checking) {
      const since = Math.max(mark, modified);
      if (now - since >= STALL_MS)
        out.push({
          item,
          pr,
          kind: "ready",
          since,
          key: `${id}:ready:${pr!.number}:${item.modified}`,
          checking: checking || undefined,
          need: needText(item),
          via: "repo",
        });
      continue;
    }
    const status = pr && pr.state === "OPEN" ? problemOf(pr) : null;
    if (pr && status) {
      if (now - modified >= STALL_MS || (t.prReadAt ?? 0) > modified)
        out.push({
          item,
          pr,
          kind: "fix",
          since: modified,
          key: `${id}:${status}:${item.modified}`,
          problem: PROBLEMS[status].problem(pr.number),
          status,
          via: "repo",
        });
      continue;
    }
    if (now - modified >= STALL_MS)
      out.push({ item, pr, kind: "waiting", since: modified, key: `${id}:waiting:${item.modified}`, need: needText(item), via: "repo" });
  }
  return out.sort((a, b) => a.since - b.since);
}

// A judgement's rows: taken as judged while the task is unchanged here; a
// task this window does not know gets a row of its own, its machine noted.
export function judgedStalls(judgement: Judgement, known: Map<string, TaskRow>): Stall[] {
  const out: Stall[] = [];
  for (const r of judgement.rows ?? []) {
    const here = known.get(r.item.sessionId);
    if (here) {
      if (here.item.modified !== r.item.modified || here.busy || here.asking) continue;
      out.push({
        item: here.item,
        pr: r.pr ?? null,
        kind: r.kind,
        since: r.since,
        key: r.key,
        checking: r.checking || undefined,
        need: needText(here.item, r.need),
        via: "server",
      });
      continue;
    }
    // The machine sends its own name for the task's machine and whether it is offline.
    const name = r.machine || "Its machine";
    const offline = r.offline ? `${name} is offline` : `${name} is not connected here`;
    out.push({
      item: r.item,
      pr: r.pr ?? null,
      kind: r.kind,
      since: r.since,
      key: r.key,
      checking: r.checking || undefined,
      need: needText(r.item, r.need),
      offline,
      machine: r.machine || "its machine",
      via: "server",
    });
  }
  return out.sort((a, b) => a.since - b.since);
}

// Per machine: the judgements and whether it judges at all. A first read
// that a live update overtook does not overwrite it.
export class Judgements {
  private byMachine = new Map<string, Map<string, Judgement>>();
  private judging = new Map<string, boolean>();
  private generation = new Map<string, number>();
  private asked = new Set<string>();

  constructor(
    private bridge: Bridge,
    private changed: () => void,
    private log: (text: string) => void,
  ) {}

  // Whether the machine judges its stalls: unknown until its first answer.
  judges(machine: string): boolean | undefined {
    return this.judging.get(machine);
  }

  of(machine: string, botId: string): Judgement | undefined {
    return this.byMachine.get(machine)?.get(botId);
  }

  async read(machine: string): Promise<void> {
    if (this.asked.has(machine)) return;
    this.asked.add(machine);
    const generation = this.generation.get(machine) ?? 0;
    const before = new Map(this.byMachine.get(machine) ?? []);
    try {
      const answer = await this.bridge.call<Judgement[]>("bot_stalls", {}, { server: machine });
      this.judging.set(machine, true);
      if ((this.generation.get(machine) ?? 0) !== generation) return;
      const next = new Map<string, Judgement>();
      for (const j of Array.isArray(answer) ? answer : []) if (j && typeof j.botId === "string") next.set(j.botId, j);
      // A bot's change that came while the read ran wins over the read.
      const current = this.byMachine.get(machine) ?? new Map();
      for (const [bot, j] of current) if (before.get(bot) !== j) next.set(bot, j);
      this.byMachine.set(machine, next);
    } catch (err) {
      if (isUnknownCommand(err)) this.judging.set(machine, false);
      else {
        this.asked.delete(machine);
        this.log(`[stalls] could not read the stalls: ${errorText(err)}`);
      }
    }
    this.changed();
  }

  liveState(machine: string, stalls: unknown): void {
    this.generation.set(machine, (this.generation.get(machine) ?? 0) + 1);
    const next = new Map<string, Judgement>();
    for (const j of Array.isArray(stalls) ? (stalls as Judgement[]) : []) if (j && typeof j.botId === "string") next.set(j.botId, j);
    this.byMachine.set(machine, next);
    if (Array.isArray(stalls)) this.judging.set(machine, true);
    this.changed();
  }

  botChanged(machine: string, judgement: Judgement): void {
    if (!judgement || typeof judgement.botId !== "string") return;
    const map = new Map(this.byMachine.get(machine) ?? []);
    map.set(judgement.botId, judgement);
    this.byMachine.set(machine, map);
    this.judging.set(machine, true);
    this.changed();
  }

  static machineOfEvent(server: string | undefined): string {
    return server || LOCAL;
  }
}
