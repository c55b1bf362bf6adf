// What the side panel's "More" and "Plan" views show, read from the loaded
// transcript: the to-do list, subagent runs and background tasks,
// attachments, and the latest plan.
import type { AgentEvent } from "../store/types";
import { recordingPaths, recordsVideo } from "../session/media";

type Payload = Record<string, unknown>;
const str = (v: unknown) => (typeof v === "string" ? v : "");

export interface Todo {
  id: string;
  content: string;
  status: "pending" | "in_progress" | "completed";
}

const TODO_TOOLS = new Set(["TodoWrite", "todo_write", "todowrite"]);

// The fold of the top-level to-do calls; with `merge` the items update the
// earlier ones by id and new ones are appended.
export function todoList(events: AgentEvent[]): Todo[] {
  let list: Todo[] = [];
  for (const e of events) {
    const p = e.payload as Payload;
    if (e.subagent || p.type !== "tool_call_started" || !TODO_TOOLS.has(str(p.name))) continue;
    const input = (p.input ?? {}) as { todos?: unknown; merge?: unknown };
    if (!Array.isArray(input.todos)) continue;
    const todos: Todo[] = input.todos
      .filter((t): t is Record<string, unknown> => !!t && typeof t === "object")
      .map((t, i) => ({
        id: str(t.id) || String(i),
        content: str(t.content),
        status: t.status === "in_progress" || t.status === "completed" ? t.status : "pending",
      }));
    if (input.merge === true) {
      const next = [...list];
      for (const t of todos) {
        const at = next.findIndex((x) => x.id === t.id);
        if (at >= 0) next[at] = t;
        else next.push(t);
      }
      list = next;
    } else list = todos;
  }
  return list;
}

export interface Run {
  id: string;
  taskId: string | null;
  label: string;
  description: string;
  status: string;
  done: boolean;
  background: boolean;
  // Spawned by a shell or monitor: a background task, not a subagent.
  shell: boolean;
  model: string | null;
  effort: string | null;
  spawn: AgentEvent | null;
  events: AgentEvent[];
  last: string | null;
}

const SHELL_TOOLS = new Set(["Bash", "Monitor", "bash", "shell", "monitor"]);

// The runs of the transcript, oldest first. `live` holds the task ids the
// agent still runs (the latest background_tasks_changed).
export function subagentRuns(events: AgentEvent[], live: Set<string> = liveTasks(events)): Run[] {
  const calls = new Map<string, AgentEvent>();
  const results = new Set<string>();
  for (const e of events) {
    const p = e.payload as Payload;
    if (p.type === "tool_call_started") calls.set(str(p.callId), e);
    if (p.type === "tool_call_completed") results.add(str(p.callId));
  }
  const runs = new Map<string, Run & { completed: boolean }>();
  for (const e of events) {
    const sub = e.subagent as { id?: string; label?: string } | null | undefined;
    if (!sub?.id) continue;
    let run = runs.get(sub.id);
    if (!run) {
      const spawn = calls.get(sub.id) ?? null;
      const input = ((spawn?.payload as Payload | undefined)?.input ?? {}) as Payload;
      run = {
        id: sub.id,
        taskId: null,
        label: str(sub.label),
        description: str(input.description),
        status: "",
        done: false,
        background: false,
        shell: SHELL_TOOLS.has(str((spawn?.payload as Payload | undefined)?.name)) || sub.label === "local_bash" || sub.label === "bash",
        model: str(input.model) || null,
        effort: str(input.effort) || str(input.reasoning_effort) || null,
        spawn,
        events: [],
        last: null,
        completed: false,
      };
      runs.set(sub.id, run);
    }
    run.last = e.ts ?? run.last;
    const p = e.payload as Payload;
    if (p.type === "subagent_started" || p.type === "subagent_progress" || p.type === "subagent_completed") {
      if (p.agentId) run.taskId = str(p.agentId);
      if (p.type === "subagent_started") {
        run.label = str(p.label) || run.label;
        run.description = str(p.description) || run.description;
      }
      if (p.type === "subagent_progress" && p.description) run.status = str(p.description);
      if (p.type === "subagent_completed") run.completed = true;
    } else run.events.push(e);
  }
  return [...runs.values()].map(({ completed, ...run }) => {
    const answered = results.has(run.id);
    const isLive = live.has(run.taskId ?? run.id);
    const done = completed || (answered && !isLive);
    return { ...run, done, background: !done && answered };
  });
}

export function liveTasks(events: AgentEvent[]): Set<string> {
  for (let i = events.length - 1; i >= 0; i--) {
    const p = events[i].payload as Payload;
    if (p.type === "background_tasks_changed") {
      const tasks = Array.isArray(p.tasks) ? (p.tasks as { taskId?: string }[]) : [];
      return new Set(tasks.map((t) => str(t.taskId)).filter(Boolean));
    }
  }
  return new Set();
}

export function runTitle(run: Run): string {
  return run.description || run.label || (run.shell ? "Background task" : "Subagent");
}

// The folded older runs: their count ("+" while more pages exist) beside a
// toggle that names what it shows or hides.
export function completedSubagents(count: number, more: boolean, open: boolean): { count: string; toggle: string } {
  return { count: `${count}${more ? "+" : ""}`, toggle: `${open ? "Hide" : "Show"} completed subagents` };
}

export function canStop(run: Run, sessionLive: boolean): boolean {
  return sessionLive && !run.done && !!run.taskId;
}

// The "Subagents" and "Background tasks" sections.
export function moreSections(runs: Run[]): { subagents: Run[]; background: Run[] } {
  return {
    subagents: runs.filter((r) => !r.shell),
    background: runs.filter((r) => r.shell),
  };
}

// The task a spawn call hands over, else its prompt; empty when it has neither.
export function runTask(run: Run): string {
  const input = (run.spawn?.payload.input ?? {}) as Payload;
  return str(input.task) || str(input.prompt);
}

// What an expanded row shows above the run's events: the background
// command, else the task text, else the spawn call in full.
export function runDetail(run: Run): string {
  const input = (run.spawn?.payload.input ?? {}) as Payload;
  if (run.shell && str(input.command)) return `$ ${str(input.command)}`;
  const task = runTask(run);
  if (task) return task;
  return run.spawn ? JSON.stringify(run.spawn.payload, null, 2) : runTitle(run);
}

export function sectionCount(runs: Run[]): string | null {
  return runs.length > 1 ? String(runs.length) : null;
}

export interface Attachment {
  path: string;
  url: string | null;
  name: string;
  mine: boolean;
  video: boolean;
  at: string | null;
  key: string;
}

const UUID_NAME = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}(\.[A-Za-z0-9]+)?$/i;

export function attachmentName(path: string, recording = false): string {
  const file = path.split(/[\\/]/).pop() ?? path;
  if (UUID_NAME.test(file)) return recording ? "Recording" : "Image";
  return file.replace(/\.[^.]+$/, "");
}

function resultText(result: unknown): string {
  if (typeof result === "string") return result;
  const r = (result ?? {}) as { text?: unknown; output?: unknown };
  return typeof r.text === "string" ? r.text : typeof r.output === "string" ? r.output : "";
}

// Images and recordings of the loaded transcript, newest first: the user's
// own, those tools returned, and recordings named in replies or in the output
// of a call that stops a recording; a recording named twice counts once.
export function attachments(events: AgentEvent[]): Attachment[] {
  const out: Attachment[] = [];
  const inputs = new Map<string, unknown>();
  const recordings = new Map<string, number>();
  const addRecordings = (e: AgentEvent, text: string) => {
    recordingPaths(text).forEach((path, i) => {
      const before = recordings.get(path);
      if (before !== undefined) out[before] = { ...out[before], key: "" };
      recordings.set(path, out.length);
      out.push({ path, url: null, name: attachmentName(path, true), mine: false, video: true, at: e.ts ?? null, key: `${e.id}:r${i}` });
    });
  };
  for (const e of events) {
    const p = e.payload as Payload;
    let images: { path?: string; url?: string }[] = [];
    let mine = false;
    if (p.type === "user_message") {
      images = Array.isArray(p.images) ? (p.images as typeof images) : [];
      mine = !p.from;
    } else if (p.type === "tool_call_started") {
      inputs.set(str(p.callId), p.input);
    } else if (p.type === "tool_call_completed") {
      const result = (p.result ?? {}) as { images?: typeof images };
      images = Array.isArray(result.images) ? result.images : [];
      if (recordsVideo(inputs.get(str(p.callId)))) addRecordings(e, resultText(p.result));
    } else if (p.type === "assistant_text") {
      addRecordings(e, str(p.text));
    }
    images.forEach((img, i) => {
      const path = img.path ?? img.url ?? "";
      if (!path) return;
      out.push({ path, url: img.url ?? null, name: attachmentName(path), mine, video: false, at: e.ts ?? null, key: `${e.id}:${i}` });
    });
  }
  // An earlier naming of a recording named again gives way to the latest.
  return out.filter((a) => a.key !== "").reverse();
}

// The session's latest plan: a plan request's plan text, or the plan of
// the call it asks for (the request itself may carry none, and is not kept
// in the log once decided).
export function latestPlan(events: AgentEvent[]): string | null {
  for (let i = events.length - 1; i >= 0; i--) {
    const p = events[i].payload as Payload;
    if (p.type !== "permission_requested" && p.type !== "tool_call_started") continue;
    const tool = str(p.type === "permission_requested" ? p.toolName : p.name);
    if (tool !== "exit_plan_mode" && tool !== "ExitPlanMode") continue;
    const plan = str(((p.input ?? {}) as Payload).plan);
    if (plan.trim()) return plan;
  }
  return null;
}
