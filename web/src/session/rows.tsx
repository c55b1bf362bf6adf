// Timeline rows: one event, tool call, tool group or subagent run each.
import { runPrAction } from "../pulls/usePullRequests";
import { BotFace } from "../bots/BotFace";
import { createContext, memo, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { CodeRange } from "../highlight/blockTokens";

import { call, errorText, fileUrl } from "../bridge";
import { PROBLEMS } from "../bots/stalls";
import { marksStore } from "../pulls/marks";
import { repoSlug } from "../pulls/state";
import { cantMergeReason, cardLook, mergeThenSettle } from "./mergeCard";
import { mergeAccess } from "./mergeAccess";
import type { MergeEnv } from "./mergeEnv";
import { useMenuButton } from "../frame/menuKeys";
import { Markdown, openFile } from "../markdown/Markdown";
import type { AgentEvent } from "../store/types";
import {
  callLabel,
  callTarget,
  diffCounts,
  filePathOf,
  groupVerb,
  hidesResult,
  inputEditCounts,
  isOrdinaryRefusal,
  plural,
  readTodos,
  shortPath,
  TODO_TOOLS,
  toolWords,
  type Input,
  type Todo,
} from "./tools";
import { isGroup, type FileEdit, type TimelineModel, type ToolGroup, type ToolResult, type WorkItem } from "./turns";
import { botSecretText, compactedText, permissionDeniedText, rateLimitedText, REACTIONS, reactionLabel, secretAnsweredText } from "./texts";

export interface RowContext {
  model: TimelineModel;
  sessionId: string;
  settled: boolean;
  // A bot's chat offers reactions on its messages.
  botChat?: boolean;
  openTask: (sessionId: string) => void;
  // User messages after each event id, for cards that shrink.
  promptsAfter: (e: AgentEvent) => number;
  // Reads a call cut short in full.
  loadCall: (callId: string) => void;
  // What merge cards act through; without it a card only shows itself.
  merge?: MergeEnv;
}

export const RowCtx = createContext<RowContext | null>(null);
export const useRowContext = () => useContext(RowCtx)!;
const useRow = useRowContext;

const str = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);
const rec = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

const RESULT_LIMIT = 4000;

function Toggle({
  label,
  children,
  className,
  open: initial = false,
  onOpen,
}: {
  label: ReactNode;
  children: ReactNode;
  className?: string;
  open?: boolean;
  onOpen?: () => void;
}) {
  const [open, setOpen] = useState(initial);
  return (
    <div className={`tl-toggle ${className ?? ""}`} data-open={open ? "" : undefined}>
      <button
        type="button"
        className="tl-toggle-line"
        aria-expanded={open}
        onClick={() => {
          if (!open) onOpen?.();
          setOpen((o) => !o);
        }}
      >
        <span className="tl-caret" aria-hidden="true">
          {open ? "▾" : "▸"}
        </span>
        {label}
      </button>
      {open && <div className="tl-toggle-body">{children}</div>}
    </div>
  );
}

export function Diff({ text }: { text: string }) {
  return (
    <pre className="tl-diff">
      {text.split("\n").map((line, n) => {
        let kind = "";
        if (line.startsWith("@@")) kind = "hunk";
        else if (line.startsWith("+++") || line.startsWith("---")) kind = "file";
        else if (line.startsWith("+")) kind = "add";
        else if (line.startsWith("-")) kind = "del";
        return (
          <span key={n} className="tl-diff-line" data-kind={kind || undefined}>
            {line}
            {"\n"}
          </span>
        );
      })}
    </pre>
  );
}

function inputDiff(input: Input): string | null {
  const oldText = typeof input.old_string === "string" ? input.old_string : null;
  const newText = typeof input.new_string === "string" ? input.new_string : typeof input.content === "string" ? input.content : null;
  if (newText === null) return null;
  const lines = (s: string, mark: string) =>
    s === ""
      ? []
      : s
          .replace(/\n$/, "")
          .split("\n")
          .map((l) => mark + l);
  return [...lines(oldText ?? "", "-"), ...lines(newText, "+")].join("\n");
}

function imageSrc(image: unknown): string | null {
  const i = rec(image);
  if (str(i.url)) return str(i.url)!;
  if (str(i.path)) return fileUrl(str(i.path)!) || null;
  if (str(i.data)) return `data:${str(i.mediaType) ?? str(i.media_type) ?? "image/png"};base64,${str(i.data)}`;
  return null;
}

// `tile`: only "+" and the number on the last tile (a bubble's images).
// `noun` names the rest in the tile's label: a segment's media strip says
// only "Show {n} more".
export function Thumbs({ images, tile = false, noun = "image" }: { images: unknown[]; tile?: boolean; noun?: string }) {
  const [all, setAll] = useState(false);
  if (images.length === 0) return null;
  const shown = all ? images : images.slice(0, 3);
  const rest = images.length - shown.length;
  return (
    <div className="tl-thumbs">
      {shown.map((img, n) => {
        const src = imageSrc(img);
        if (src && rec(img).video === true) return <video key={n} className="tl-thumb" src={src} muted preload="metadata" />;
        return src ? (
          <img key={n} className="tl-thumb" src={src} alt="" loading="lazy" />
        ) : (
          <span key={n} className="tl-thumb tl-thumb-none">
            image
          </span>
        );
      })}
      {rest > 0 && (
        <button
          type="button"
          className="tl-thumb tl-more"
          aria-label={`Show ${rest} more${noun ? ` ${noun}${rest === 1 ? "" : "s"}` : ""}`}
          onClick={() => setAll(true)}
        >
          +{rest}
          {tile ? "" : ` more image${rest === 1 ? "" : "s"}`}
        </button>
      )}
    </div>
  );
}

function TodoList({ todos }: { todos: Todo[] }) {
  return (
    <ul className="tl-todos">
      {todos.map((t) => (
        <li key={t.id} data-status={t.status}>
          <span className="tl-todo-mark" aria-hidden="true">
            {t.status === "completed" ? "☑" : t.status === "in_progress" ? "◐" : "☐"}
          </span>
          {t.content}
        </li>
      ))}
    </ul>
  );
}

function Counts({ added, removed }: { added: number; removed: number }) {
  if (added === 0 && removed === 0) return null;
  return (
    <span className="tl-counts">
      {added > 0 && <span className="tl-add">+{added}</span>}
      {removed > 0 && <span className="tl-del">-{removed}</span>}
    </span>
  );
}

function editCounts(callId: string, input: Input, edits: Map<string, FileEdit[]>) {
  const list = edits.get(callId);
  if (list && list.length > 0) return diffCounts(list.map((e) => e.unifiedDiff ?? ""));
  return inputEditCounts(input) ?? { added: 0, removed: 0 };
}

function TargetText({ name, input, title, toolType }: { name: string; input: Input; title?: string; toolType?: string }) {
  const t = callTarget(name, input, title, toolType);
  if (!t) return null;
  if (t.path) {
    const path = t.path;
    return (
      <a
        href="#"
        className="tl-target md-file"
        title={path}
        onClick={(e) => {
          e.preventDefault();
          e.stopPropagation();
          openFile(path);
        }}
      >
        {t.text}
      </a>
    );
  }
  return (
    <span className="tl-target" title={t.text}>
      {t.text}
    </span>
  );
}

const SHOWN_KEYS = [
  "file_path",
  "path",
  "notebook_path",
  "target_file",
  "target_directory",
  "command",
  "old_string",
  "new_string",
  "content",
  "offset",
  "limit",
  "args",
  "todos",
  "merge",
  "pattern",
  "description",
];

function CallDetails({ e, result, withVerb }: { e: AgentEvent; result?: ToolResult; withVerb: boolean }) {
  const { model } = useRow();
  const p = e.payload;
  const name = str(p.name) ?? "";
  const input = rec(p.input) as Input;
  const callId = str(p.callId) ?? "";
  const toolType = str(p.toolType);
  const fileEdits = model.edits.get(callId);
  const parts: ReactNode[] = [];
  if (fileEdits && fileEdits.length > 0) {
    for (const [n, fe] of fileEdits.entries()) if (fe.unifiedDiff) parts.push(<Diff key={`fe${n}`} text={fe.unifiedDiff} />);
  } else if (toolType === "file_edit" || ["Edit", "Write", "edit", "write", "edit_file", "write_file", "MultiEdit", "search_replace"].includes(name)) {
    const d = inputDiff(input);
    if (d) parts.push(<Diff key="d" text={d} />);
  }
  if ((toolType === "file_read" || ["Read", "read", "read_file"].includes(name)) && (typeof input.offset === "number" || typeof input.limit === "number")) {
    const from = typeof input.offset === "number" ? input.offset : 1;
    const to = typeof input.limit === "number" ? from + input.limit - 1 : undefined;
    parts.push(
      <div key="range" className="tl-range">
        {to ? `Lines ${from}–${to}` : `From line ${from}`}
      </div>,
    );
    const range = result && !result.isError ? numberedRange(result.text) : null;
    const path = str(input.file_path) ?? str(input.path);
    if (range && path) parts.push(<CodeRange key="code" path={path} text={range.text} firstLine={range.first} />);
  }
  if ((name === "Skill" || name === "skill") && input.args !== undefined) {
    parts.push(
      <pre key="args" className="tl-code">
        {typeof input.args === "string" ? input.args : JSON.stringify(input.args, null, 2)}
      </pre>,
    );
  }
  if (str(input.command))
    parts.push(
      <pre key="cmd" className="tl-code tl-command">
        {str(input.command)}
      </pre>,
    );
  const rest = Object.fromEntries(Object.entries(input).filter(([k]) => !SHOWN_KEYS.includes(k)));
  if (Object.keys(rest).length > 0)
    parts.push(
      <pre key="json" className="tl-code tl-json">
        {JSON.stringify(rest, null, 2)}
      </pre>,
    );
  if (result && !(hidesResult(name, toolType) && !result.isError) && result.text !== "") {
    const text = result.text.length > RESULT_LIMIT ? result.text.slice(0, RESULT_LIMIT) + "…" : result.text;
    const error = result.isError && !isOrdinaryRefusal(result.text);
    parts.push(
      <pre key="result" className="tl-result" data-error={error ? "" : undefined} data-stale={result.stale ? "" : undefined}>
        {result.isError ? `Error: ${text}` : text}
      </pre>,
    );
  }
  void withVerb;
  return <>{parts}</>;
}

// A read's numbered lines ("  12\tcode" or "12→code"): the text and its
// first line number; null for any other result.
export function numberedRange(result: string): { first: number; text: string } | null {
  const lines = result.replace(/\n$/, "").split("\n");
  const texts: string[] = [];
  let first = 0;
  for (const [i, line] of lines.entries()) {
    const m = /^\s*(\d+)(?:\t|→)(.*)$/.exec(line);
    if (!m) return null;
    const n = Number(m[1]);
    if (i === 0) first = n;
    else if (n !== first + i) return null;
    texts.push(m[2]);
  }
  return texts.length ? { first, text: texts.join("\n") } : null;
}

function isCut(v: unknown): boolean {
  return rec(v)._cut === true;
}

export const ToolCallRow = memo(function ToolCallRow({ e, withVerb = true }: { e: AgentEvent; withVerb?: boolean }) {
  const { model, loadCall } = useRow();
  const p = e.payload;
  const name = str(p.name) ?? "";
  const input = rec(p.input) as Input;
  const callId = str(p.callId) ?? "";
  const result = model.results.get(callId);
  // A refused call changed nothing: no counts, no failure mark.
  const refused = model.denied?.has(callId) === true && (!result || result.isError);
  const running = !result && !refused;
  const counts = refused ? { added: 0, removed: 0 } : editCounts(callId, input, model.edits);
  const exit = result && typeof result.exitCode === "number" && result.exitCode !== 0 ? result.exitCode : null;
  const todos = TODO_TOOLS.has(name) ? readTodos(input).todos : null;
  const label = (
    <>
      {withVerb && (
        <span className="tl-verb" data-running={running ? "" : undefined}>
          {refused ? `Refused ${name}` : callLabel(name, input, running, str(p.toolType))}
        </span>
      )}
      <TargetText name={name} input={input} title={str(p.title)} toolType={str(p.toolType)} />
      <Counts {...counts} />
      {exit !== null && <span className="tl-exit">exit {exit}</span>}
      {!refused && result?.isError && !isOrdinaryRefusal(result.text) && (
        <span className="tl-failed" aria-label="failed">
          !
        </span>
      )}
    </>
  );
  return (
    <div className="tl-row tl-call" data-tool={name} data-call={callId} data-refused={refused ? "" : undefined}>
      <Toggle label={label} onOpen={() => (isCut(p) || isCut(p.input) || result?._cut) && loadCall(callId)}>
        <CallDetails e={e} result={result} withVerb={withVerb} />
      </Toggle>
      {result && result.images.length > 0 && <Thumbs images={result.images} />}
      {todos && todos.length > 0 && <TodoList todos={todos} />}
    </div>
  );
});

export const ToolGroupRow = memo(function ToolGroupRow({ g }: { g: ToolGroup }) {
  const { model } = useRow();
  const running = g.calls.some((c) => !model.results.has(str(c.payload.callId) ?? ""));
  const verb = groupVerb(g.name, running);
  const noun = toolWords(g.name).noun;
  let added = 0;
  let removed = 0;
  for (const c of g.calls) {
    const n = editCounts(str(c.payload.callId) ?? "", rec(c.payload.input) as Input, model.edits);
    added += n.added;
    removed += n.removed;
  }
  const first = g.calls[0];
  const label = (
    <>
      <span className="tl-verb" data-running={running ? "" : undefined}>
        {verb}
      </span>
      {g.targets === 1 ? (
        <TargetText name={g.name} input={rec(first.payload.input) as Input} title={str(first.payload.title)} toolType={str(first.payload.toolType)} />
      ) : (
        <span className="tl-target">
          {g.targets} {plural(noun, g.targets)}
        </span>
      )}
      {g.calls.length > g.targets && <span className="tl-ncalls">{g.calls.length} calls</span>}
      <Counts added={added} removed={removed} />
    </>
  );
  return (
    <div className="tl-row tl-group" data-tool={g.name}>
      <Toggle label={label}>
        {g.calls.map((c) => (
          <ToolCallRow key={c.id} e={c} withVerb={false} />
        ))}
      </Toggle>
    </div>
  );
});

function SubagentRow({ e }: { e: AgentEvent }) {
  const { model } = useRow();
  const run = model.spawns.get(str(e.payload.callId) ?? "");
  const input = rec(e.payload.input);
  const request = rec(input.request);
  const task = str(input.prompt) ?? str(request.task) ?? str(input.description) ?? str(input.subagent_type) ?? "Subagent";
  const modelName = str(input.model)?.replace(/-/g, " ");
  const effort = str(input.effort);
  const running = run ? !run.done : !model.results.has(str(e.payload.callId) ?? "");
  const [open, setOpen] = useState(false);
  return (
    <div className="tl-row tl-subagent" data-open={open ? "" : undefined}>
      <button type="button" className="tl-toggle-line" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {running && <span className="tl-working-dot" aria-label="working" />}
        <span className="tl-subagent-task" data-wrap={open ? "" : undefined}>
          {task}
        </span>
        {modelName && <span className="tl-meta">{modelName}</span>}
        {effort && <span className="tl-meta">{effort}</span>}
        {run?.status && !open && <span className="tl-meta">{run.status}</span>}
      </button>
      {open && run?.inline && (
        <div className="tl-toggle-body">
          {run.events
            .filter((x) => isVisibleRowItem(x))
            .map((x) => (
              <EventRow key={x.id} item={x} />
            ))}
        </div>
      )}
    </div>
  );
}

function isVisibleRowItem(e: AgentEvent): boolean {
  return ["assistant_text", "tool_call_started", "error", "notice"].includes(e.payload.type);
}

function FileEditsRow({ e }: { e: AgentEvent }) {
  const edits = (Array.isArray(e.payload.edits) ? e.payload.edits : []) as FileEdit[];
  if (edits.length === 0) return null;
  return (
    <div className="tl-row tl-edits">
      {edits.map((fe, n) => {
        const c = diffCounts([fe.unifiedDiff ?? ""]);
        return (
          <Toggle
            key={n}
            label={
              <>
                <span className="tl-verb">Edited</span>
                <span className="tl-target" title={fe.path}>
                  {shortPath(fe.path)}
                </span>
                <Counts {...c} />
              </>
            }
          >
            <Diff text={fe.unifiedDiff ?? ""} />
          </Toggle>
        );
      })}
    </div>
  );
}

function Reasoning({ text }: { text: string }) {
  return (
    <div className="tl-row tl-reasoning">
      <Toggle label={<span className="tl-verb">Thought</span>}>
        <div className="tl-thought">{text}</div>
      </Toggle>
    </div>
  );
}

function TaskLink({ task }: { task?: { sessionId?: string; title?: string } }) {
  const { openTask } = useRow();
  if (!task) return null;
  return (
    <>
      {" "}
      <button type="button" className="tl-task-link" onClick={() => task.sessionId && openTask(task.sessionId)}>
        {task.title || "a task"}
      </button>
    </>
  );
}

export function EventRow({ item }: { item: WorkItem }) {
  const ctx = useRow();
  if (isGroup(item)) return <ToolGroupRow g={item} />;
  const e = item;
  const p = e.payload;
  switch (p.type) {
    case "assistant_text":
      if (typeof p.text !== "string" || p.text.trim() === "") return null;
      return (
        <div className="tl-row tl-text" data-event={e.id}>
          <Markdown text={p.text} />
          <Reactions messageId={e.id} />
        </div>
      );
    case "reasoning":
      if (p.encrypted === true || typeof p.text !== "string" || p.text.trim() === "") return null;
      return <Reasoning text={p.text} />;
    case "tool_call_started": {
      const id = str(p.callId) ?? "";
      const run = ctx.model.spawns.get(id);
      if ((run && !run.hidden) || (p.toolType === "subagent_spawn" && !run?.hidden)) return <SubagentRow e={e} />;
      return <ToolCallRow e={e} />;
    }
    case "file_edits":
      return p.callId ? null : <FileEditsRow e={e} />;
    case "error":
      return (
        <div className="tl-row tl-error" role="alert">
          {str(p.message) ?? "Error"}
        </div>
      );
    case "notice":
      return <div className="tl-row tl-notice">{str(p.text)}</div>;
    case "context_compacted":
      return <div className="tl-row tl-notice tl-compacted">{compactedText(p)}</div>;
    case "rate_limited": {
      const r = rateLimitedText(p);
      return <div className={`tl-row ${r.error ? "tl-error" : "tl-notice"}`}>{r.text}</div>;
    }
    case "permission_denied":
      return <div className="tl-row tl-notice tl-denied">{permissionDeniedText(p.message)}</div>;
    case "secret_answered": {
      const line = secretAnsweredText(p);
      if (!line) return null;
      return (
        <div className="tl-row tl-notice tl-secret-line">
          {line.text}
          <TaskLink task={line.task} />
        </div>
      );
    }
    case "secret_requested":
      return <div className="tl-row tl-notice tl-secret-line">{botSecretText(p)}</div>;
    case "merge_card":
      return <MergeCard e={e} />;
    case "issue_card":
      return <IssueCard e={e} />;
    case "user_message":
      return null;
    default:
      return null;
  }
}

// The user's reaction on an agent message, and the picker in a bot's chat.
export function Reactions({ messageId }: { messageId: string }) {
  const { model, botChat, settled, sessionId } = useRow();
  const menu = useMenuButton<HTMLSpanElement, HTMLSpanElement>();
  const r = model.reactions.get(messageId);
  const mine = r?.byUser ? r : undefined;
  if (!mine && !(botChat && !settled)) return null;
  const react = (emoji: string) => {
    menu.close();
    call("react_to_message", { sessionId, messageId, emoji }).catch((err) => console.warn(`[react] ${errorText(err)}`));
  };
  return (
    <div className="tl-reactions">
      {mine && (
        <span className="tl-reaction" title={reactionLabel(mine.emoji, true)} aria-label={reactionLabel(mine.emoji, true)}>
          {mine.emoji}
        </span>
      )}
      {botChat && !settled && (
        <span ref={menu.box} className="tl-react">
          <button {...menu.toggle} type="button" className="tl-button">
            React
          </button>
          {menu.open && (
            <span ref={menu.menu} className="tl-menu tl-react-menu" role="menu">
              {REACTIONS.map((x) => (
                <button key={x.emoji} type="button" role="menuitem" aria-label={x.label} title={x.label} onClick={() => react(x.emoji)}>
                  {x.emoji}
                </button>
              ))}
            </span>
          )}
        </span>
      )}
    </div>
  );
}

// ---- merge and issue cards ------------------------------------------------

function Face({ seed }: { seed: string }) {
  return (
    <span className="tl-face">
      <BotFace seed={seed} size={16} />
    </span>
  );
}

const METHODS = ["squash", "merge", "rebase"] as const;

function MergeCard({ e }: { e: AgentEvent }) {
  const { openTask, promptsAfter, merge: env } = useRow();
  useSyncExternalStore(marksStore.subscribe, marksStore.getVersion, marksStore.getVersion);
  const p = e.payload;
  const title = str(p.title) ?? "Task";
  const taskId = str(p.taskId) ?? "";
  const number = typeof p.number === "number" ? p.number : Number(p.number ?? 0);
  const url = str(p.url);
  const repo = str(p.repo) ?? (url ? repoSlug(url) : null);
  const task = env?.task({ taskId, projectPath: str(p.projectPath) ?? null, machine: str(p.machine) ?? null });
  const folder = task?.folder ?? null;
  // The task's machine away: this machine merges through the repository, if
  // its GitHub account may.
  const away = !!task && !task.reachable && !!repo;
  const [method, setMethod] = useState<(typeof METHODS)[number]>("squash");
  const menu = useMenuButton<HTMLSpanElement, HTMLSpanElement>();
  const [confirming, setConfirming] = useState(false);
  const [state, setState] = useState<{ kind: "idle" | "merging" | "failed"; error?: string }>({ kind: "idle" });
  const [asked, setAsked] = useState<"no" | "sending" | "sent" | "failed">("no");
  const [access, setAccess] = useState(() => (away && repo ? mergeAccess.fresh(`github:${repo}`) : undefined));
  useEffect(() => {
    if (folder && marksStore.readAtOf(folder) === null) void marksStore.refreshProjects([folder]);
  }, [folder]);
  useEffect(() => {
    if (!away || !repo) return;
    let gone = false;
    void mergeAccess.check(`github:${repo}`).then((a) => !gone && setAccess(a));
    return () => {
      gone = true;
    };
  }, [away, repo]);
  const mark = folder ? marksStore.markByNumber(folder, number) : undefined;
  const look = cardLook(mark, !!folder && marksStore.readAtOf(folder) !== null, promptsAfter(e));
  const machine = task?.machineName ?? "its machine";
  const reason = away && repo ? cantMergeReason({ machine, repo, access }) : null;
  const taskLink = (
    <button type="button" className="tl-task-link" onClick={() => taskId && openTask(taskId)}>
      <Face seed={taskId || title} />
      {title}
    </button>
  );
  const numberLink = url ? (
    <a href={url} target="_blank" rel="noreferrer noopener" className="tl-pr-number">
      #{number}
    </a>
  ) : (
    <span className="tl-pr-number">#{number}</span>
  );
  // A merge the user started keeps the card open until it has answered.
  if (look.small && state.kind === "idle" && !confirming) {
    return (
      <div className="tl-row tl-card tl-merge-card" data-small="">
        {look.merged && "Merged "}
        {numberLink} · {taskLink}
      </div>
    );
  }
  const merge = async () => {
    setConfirming(false);
    setState({ kind: "merging" });
    try {
      if (away && repo) {
        const now = await mergeAccess.check(`github:${repo}`, true);
        setAccess(now);
        const refused = cantMergeReason({ machine, repo, access: now });
        if (refused) throw new Error(refused);
        await mergeThenSettle(
          () => runPrAction(`github:${repo}`, folder ?? `github:${repo}`, "merge", number, method),
          () => (task?.server ? env?.holdSettle(task.server, taskId, !!task.item?.worktreeName && !task.item.worktreeRemoved) : undefined),
        );
      } else {
        if (!folder) throw new Error("this task's checkout is not known here");
        await mergeThenSettle(
          () => runPrAction(folder, folder, "merge", number, method),
          () => (task && task.item && !task.running ? env?.settle(taskId) : undefined),
        );
      }
      setState({ kind: "idle" });
    } catch (err) {
      setState({ kind: "failed", error: errorText(err) });
    }
  };
  const askFix = async () => {
    if (!task || !env) return;
    setAsked("sending");
    try {
      await env.tell(task, taskId, PROBLEMS.conflict.problem(number));
      setAsked("sent");
    } catch (err) {
      setAsked("failed");
      setState({ kind: "failed", error: errorText(err) });
    }
  };
  const methodName = method === "squash" ? "Squash" : method === "merge" ? "Merge" : "Rebase";
  const stateText = reason ? "Can't merge from here" : look.state;
  return (
    <div className="tl-row tl-card tl-merge-card">
      <div className="tl-card-head">
        {taskLink}
        <span className="tl-pr-icon" aria-hidden="true">
          ⇡
        </span>
        {numberLink}
        {stateText && (
          <span className="tl-card-state" title={reason ?? undefined}>
            {stateText}
          </span>
        )}
      </div>
      <div className="tl-card-actions">
        {look.conflict && !away && (
          <button type="button" className="tl-button" disabled={asked === "sending" || asked === "sent" || !task?.item} onClick={() => void askFix()}>
            {asked === "sending" ? "Sending…" : asked === "sent" ? "Asked the task" : "Fix conflicts"}
          </button>
        )}
        {!look.mergeable || reason ? null : state.kind === "merging" ? (
          <span className="tl-card-state">Merging…</span>
        ) : confirming ? (
          <>
            <button type="button" className="tl-button tl-primary" onClick={() => void merge()}>
              {method === "squash" ? "Confirm" : `Confirm ${method}`}
            </button>
            <button type="button" className="tl-button" onClick={() => setConfirming(false)}>
              Cancel
            </button>
          </>
        ) : (
          <span ref={menu.box} className="tl-split">
            <button type="button" className="tl-button tl-primary" onClick={() => setConfirming(true)}>
              {method === "squash" ? "Merge" : methodName}
            </button>
            <button {...menu.toggle} type="button" className="tl-button tl-primary" aria-label="Merge method">
              ▾
            </button>
            {menu.open && (
              <span ref={menu.menu} className="tl-menu" role="menu">
                {METHODS.map((m) => (
                  <button
                    key={m}
                    type="button"
                    role="menuitemradio"
                    aria-checked={m === method}
                    onClick={() => {
                      setMethod(m);
                      menu.close();
                    }}
                  >
                    {m}
                  </button>
                ))}
              </span>
            )}
          </span>
        )}
        {state.kind === "failed" && (
          <span className="tl-card-failed" title={state.error}>
            Failed
          </span>
        )}
      </div>
    </div>
  );
}

interface IssueRow {
  number: number;
  title: string;
  closed: boolean;
  labels: unknown[];
}

function labelName(l: unknown): string {
  return typeof l === "string" ? l : (str(rec(l).name) ?? "");
}
function labelColour(l: unknown): string | undefined {
  // Cards carry "#" and six digits; older ones the digits alone.
  const c = str(rec(l).color);
  const m = c ? /^#?([0-9a-fA-F]{6})$/.exec(c) : null;
  return m ? `#${m[1]}` : undefined;
}

function IssueCard({ e }: { e: AgentEvent }) {
  const { model, sessionId, settled } = useRow();
  const p = e.payload;
  const issues = (Array.isArray(p.issues) ? p.issues : []) as IssueRow[];
  // The turn model keeps approvals aside: they are no rows of their own.
  const started = model.approvals?.get(e.id) ?? new Set<number>();
  return (
    <div className="tl-row tl-card tl-issue-card">
      <div className="tl-card-head">
        <span className="tl-gh" aria-hidden="true">
          ◉
        </span>
        <span>{str(p.repo)}</span>
      </div>
      {issues.map((issue) => (
        <IssueLine key={issue.number} issue={issue} started={started.has(issue.number)} settled={settled} sessionId={sessionId} cardId={e.id} />
      ))}
    </div>
  );
}

function IssueLine({ issue, started, settled, sessionId, cardId }: { issue: IssueRow; started: boolean; settled: boolean; sessionId: string; cardId: string }) {
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const labels = Array.isArray(issue.labels) ? issue.labels : [];
  return (
    <div className="tl-issue" data-closed={issue.closed ? "" : undefined}>
      <span className="tl-issue-number" aria-label={`${issue.number} ${issue.closed ? "closed" : "open"}`}>
        #{issue.number}
      </span>
      <span className="tl-issue-title">{issue.title}</span>
      {labels.length > 0 && (
        <span className="tl-labels" title={labels.map(labelName).join(", ")}>
          {labels.slice(0, 4).map((l, n) => (
            <span key={n} className="tl-label-dot" style={{ background: labelColour(l) }} />
          ))}
        </span>
      )}
      {started ? (
        <span className="tl-card-state">Started</span>
      ) : (
        !issue.closed &&
        !settled && (
          <button
            type="button"
            className="tl-button"
            title={error ? `Couldn't start: ${error}` : "Work on it"}
            disabled={sending}
            onClick={async () => {
              setSending(true);
              try {
                await call("approve_issue", { sessionId, cardId, number: issue.number });
                setError(null);
              } catch (err) {
                setError(errorText(err));
              } finally {
                setSending(false);
              }
            }}
          >
            Work on #{issue.number}
          </button>
        )
      )}
    </div>
  );
}

export { filePathOf };
