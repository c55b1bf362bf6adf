// Tool names as the timeline tells them: verbs while running and when done,
// the noun that counts targets, and the target of one call.

export interface ToolWords {
  present: string;
  past: string;
  noun: string;
}

const w = (present: string, past: string, noun: string): ToolWords => ({ present, past, noun });

export const TOOL_TABLE: Record<string, ToolWords> = {
  Read: w("Reading", "Read", "file"),
  NotebookRead: w("Reading", "Read", "notebook"),
  Edit: w("Editing", "Edited", "file"),
  NotebookEdit: w("Editing", "Edited", "notebook"),
  Write: w("Writing", "Wrote", "file"),
  Bash: w("Bash", "Bash", "command"),
  BashOutput: w("Reading output", "Read output", "output"),
  KillShell: w("Killing shell", "Killed shell", "shell"),
  Grep: w("Searching", "Searched", "pattern"),
  Glob: w("Finding", "Found", "pattern"),
  WebFetch: w("Fetching", "Fetched", "page"),
  WebSearch: w("Searching web", "Searched web", "query"),
  AskUserQuestion: w("Asking", "Asked", "question"),
  Skill: w("Reading Skill", "Read Skill", "skill"),
  shell: w("Shell", "Shell", "command"),
  apply_patch: w("Patching", "Patched", "file"),
  web_search: w("Searching web", "Searched web", "query"),
  view_image: w("Viewing", "Viewed", "image"),
  image_generation: w("Generating image", "Generated image", "image"),
  sleep: w("Waiting", "Waited", "pause"),
  bash: w("Bash", "Bash", "command"),
  powershell: w("PowerShell", "PowerShell", "command"),
  read: w("Reading", "Read", "file"),
  write: w("Writing", "Wrote", "file"),
  edit: w("Editing", "Edited", "file"),
  grep: w("Searching", "Searched", "pattern"),
  find: w("Finding", "Found", "pattern"),
  ls: w("Listing", "Listed", "directory"),
  read_file: w("Reading", "Read", "file"),
  write_file: w("Writing", "Wrote", "file"),
  edit_file: w("Editing", "Edited", "file"),
  glob_files: w("Finding", "Found", "pattern"),
  grep_files: w("Searching", "Searched", "pattern"),
  web_fetch: w("Fetching", "Fetched", "page"),
  skill: w("Reading Skill", "Read Skill", "skill"),
  subagent: w("Delegating", "Delegated", "task"),
  subagent_wait: w("Waiting for subagents", "Waited for subagents", "wait"),
  subagent_message: w("Messaging subagent", "Messaged subagent", "message"),
  subagent_status: w("Checking subagent", "Checked subagent", "check"),
  subagent_stop: w("Stopping subagent", "Stopped subagent", "subagent"),
  subagent_close: w("Closing subagent", "Closed subagent", "subagent"),
  capability_search: w("Searching tools", "Searched tools", "search"),
  toolbox: w("Opening tool", "Opened tool", "tool"),
  toolbox_search: w("Searching tools", "Searched tools", "search"),
  toolbox_open: w("Opening tool", "Opened tool", "tool"),
  read_tool_result: w("Reading result", "Read result", "result"),
  run_terminal_command: w("Running", "Ran", "command"),
  search_replace: w("Editing", "Edited", "file"),
  list_dir: w("Listing", "Listed", "directory"),
  todo_write: w("Todo", "Todo", "todo list"),
  TodoWrite: w("Todo", "Todo", "todo list"),
  ask_user_question: w("Asking", "Asked", "question"),
  get_command_or_subagent_output: w("Reading output", "Read output", "output"),
  spawn_subagent: w("Delegating", "Delegated", "task"),
  kill_command_or_subagent: w("Stopping", "Stopped", "task"),
  monitor: w("Watching", "Watched", "command"),
  search: w("Searching", "Searched", "query"),
  search_tool: w("Searching tools", "Searched tools", "search"),
  use_tool: w("Running", "Ran", "tool"),
  workflow: w("Running workflow", "Ran workflow", "workflow"),
  scheduler_create: w("Scheduling", "Scheduled", "task"),
  scheduler_list: w("Listing schedules", "Listed schedules", "schedule"),
  scheduler_delete: w("Unscheduling", "Unscheduled", "task"),
  enter_plan_mode: w("Entering plan mode", "Entered plan mode", "plan"),
  exit_plan_mode: w("Presenting plan", "Presented plan", "plan"),
  glob: w("Finding", "Found", "pattern"),
  list: w("Listing", "Listed", "directory"),
  patch: w("Patching", "Patched", "file"),
  webfetch: w("Fetching", "Fetched", "page"),
  websearch: w("Searching web", "Searched web", "query"),
  todowrite: w("Todo", "Todo", "todo list"),
  task: w("Delegating", "Delegated", "task"),
};

// Verbs a group uses in place of the table's.
const GROUP_VERBS: Record<string, [string, string]> = {
  Bash: ["Running", "Ran"],
  shell: ["Running", "Ran"],
  TodoWrite: ["Updating", "Updated"],
  todo_write: ["Updating", "Updated"],
  BashOutput: ["Reading", "Read"],
  Skill: ["Reading", "Read"],
  skill: ["Reading", "Read"],
  read_tool_result: ["Reading", "Read"],
  KillShell: ["Killing", "Killed"],
  WebSearch: ["Searching", "Searched"],
  web_search: ["Searching", "Searched"],
  image_generation: ["Generating", "Generated"],
};

export const TODO_TOOLS = new Set(["TodoWrite", "todo_write", "todowrite"]);
const PLAN_TOOLS = new Set(["enter_plan_mode", "exit_plan_mode", "EnterPlanMode", "ExitPlanMode"]);

export type Input = Record<string, unknown>;

const str = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);
const obj = (v: unknown): Input => (v && typeof v === "object" && !Array.isArray(v) ? (v as Input) : {});

// The table row a call reads, after the toolbox and subagent choices.
export function tableName(name: string, input: Input): string {
  if (name === "toolbox") {
    if (input.search !== undefined) return "toolbox_search";
    if (input.kind === "skill") return "skill";
    return "toolbox_open";
  }
  if (name === "subagent") {
    const action = str(input.action);
    if (action && action !== "spawn") return `subagent_${action}`;
  }
  return name;
}

export function toolWords(name: string, input: Input = {}): ToolWords {
  return TOOL_TABLE[tableName(name, input)] ?? { present: name, past: name, noun: "call" };
}

export function groupVerb(name: string, running: boolean): string {
  const own = GROUP_VERBS[name];
  if (own) return running ? own[0] : own[1];
  const words = toolWords(name);
  return running ? words.present : words.past;
}

export function plural(noun: string, n: number): string {
  if (n === 1) return noun;
  if (/[^aeiou]y$/i.test(noun)) return noun.slice(0, -1) + "ies";
  return noun + "s";
}

// "_" and "-" as spaces, each word capitalised.
function words(text: string): string {
  return text
    .replace(/[_-]+/g, " ")
    .trim()
    .split(/\s+/)
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(" ");
}

// "mcp__server__method"; "server · method"; "server__method".
export function mcpLabel(name: string): { server: string; method: string } | null {
  let m = /^mcp__(.+?)__(.+)$/.exec(name);
  if (!m) m = /^(.+?) · (.+)$/.exec(name);
  if (!m) m = /^(.+?)__(.+)$/.exec(name);
  if (!m) return null;
  return { server: words(m[1]), method: words(m[2]) };
}

export function isMcp(name: string, toolType?: string): boolean {
  return toolType === "mcp" || name.startsWith("mcp__");
}

export function callLabel(name: string, input: Input, running: boolean, toolType?: string): string {
  if (isMcp(name, toolType)) {
    const m = mcpLabel(name);
    if (m) return `MCP ${m.server} ${m.method}`;
  }
  const t = toolWords(name, input);
  return running ? t.present : t.past;
}

export function shortPath(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts.slice(-2).join("/");
}

const PATH_KEYS = ["file_path", "path", "notebook_path", "target_file", "target_directory"];

export function filePathOf(input: Input): string | undefined {
  for (const k of PATH_KEYS) {
    const v = str(input[k]);
    if (v) return v;
  }
  return undefined;
}

export interface Target {
  text: string;
  // A file path the target links to.
  path?: string;
}

export function callTarget(name: string, input: Input, title?: string, toolType?: string): Target | null {
  if (title) return { text: title };
  const t = (s: string | undefined): Target | null => (s ? { text: s } : null);
  if (name === "Skill") return t(str(input.skill));
  if (name === "skill") {
    const location = str(input.location);
    if (location)
      return {
        text:
          location
            .split(/[\\/]+/)
            .filter(Boolean)
            .pop() ?? location,
      };
    return t(str(input.name));
  }
  if (name === "toolbox") return t(str(input.search) ?? str(input.open));
  if (name === "subagent") {
    const action = str(input.action);
    if (action && action !== "spawn" && action !== "wait") return t(str(input.agent));
  }
  if (name === "use_tool") return t(str(input.tool_name));
  const pattern = str(input.pattern);
  if (pattern) return { text: pattern };
  const path = filePathOf(input);
  if (path) return { text: shortPath(path), path };
  const request = obj(input.request);
  const asked = str(request.task) ?? str(request.query);
  if (asked) return { text: asked };
  switch (toolType) {
    case "shell":
      if (str(input.command)) return t(str(input.command));
      break;
    case "search":
      if (str(input.query)) return t(str(input.query));
      break;
    case "web":
      if (str(input.url) ?? str(input.query)) return t(str(input.url) ?? str(input.query));
      break;
    case "subagent_spawn": {
      const s = str(input.description) ?? str(request.task) ?? str(input.subagent_type);
      if (s) return t(s);
      break;
    }
  }
  return t(str(input.description) ?? str(input.command) ?? str(input.query) ?? str(input.prompt));
}

// Tools whose result text stays hidden unless they failed.
export function hidesResult(name: string, toolType?: string): boolean {
  if (toolType === "file_edit" || toolType === "file_read" || toolType === "subagent_spawn") return true;
  if (
    [
      "Read",
      "read",
      "read_file",
      "NotebookRead",
      "Edit",
      "edit",
      "edit_file",
      "Write",
      "write",
      "write_file",
      "NotebookEdit",
      "apply_patch",
      "search_replace",
      "patch",
    ].includes(name)
  )
    return true;
  if (name === "Skill" || name === "skill" || name === "web_fetch") return true;
  return TODO_TOOLS.has(name) || PLAN_TOOLS.has(name);
}

const REFUSALS = [
  "is isolated in the worktree",
  "too complex to verify that it stays inside the worktree",
  "no such file or directory",
  "no matches found:",
  "command not found:",
];

// Ordinary refusals are drawn like other results, not in the error colour.
export function isOrdinaryRefusal(text: string): boolean {
  const lower = text.toLowerCase();
  if (REFUSALS.some((r) => lower.includes(r))) return true;
  return /^Blocked:/m.test(text);
}

export interface Todo {
  id: string;
  content: string;
  status: "pending" | "in_progress" | "completed";
}

export function readTodos(input: Input): { todos: Todo[]; merge: boolean } {
  const list = Array.isArray(input.todos) ? input.todos : [];
  const todos = list.map((raw, n) => {
    const t = obj(raw);
    const status = t.status === "in_progress" || t.status === "completed" ? t.status : "pending";
    return { id: str(t.id) ?? String(n), content: str(t.content) ?? "", status } as Todo;
  });
  return { todos, merge: input.merge === true };
}

// The session's to-do list: each call replaces it, or with `merge` updates
// items by id and appends new ones.
export function foldTodos(calls: Input[]): Todo[] {
  let out: Todo[] = [];
  for (const input of calls) {
    const { todos, merge } = readTodos(input);
    if (!merge) {
      out = todos;
      continue;
    }
    out = [...out];
    for (const t of todos) {
      const at = out.findIndex((o) => o.id === t.id);
      if (at >= 0) out[at] = { ...out[at], ...t };
      else out.push(t);
    }
  }
  return out;
}

// Added and removed lines of unified diffs, the file headers left out.
export function diffCounts(diffs: string[]): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const d of diffs) {
    for (const line of d.split("\n")) {
      if (line.startsWith("+++") || line.startsWith("---")) continue;
      if (line.startsWith("+")) added++;
      else if (line.startsWith("-")) removed++;
    }
  }
  return { added, removed };
}

// Line counts of an edit from its input's old and new text.
export function inputEditCounts(input: Input): { added: number; removed: number } | null {
  const oldText = typeof input.old_string === "string" ? input.old_string : undefined;
  const newText = typeof input.new_string === "string" ? input.new_string : typeof input.content === "string" ? input.content : undefined;
  if (newText === undefined) return null;
  const lines = (s: string) => (s === "" ? 0 : s.replace(/\n$/, "").split("\n").length);
  return { added: lines(newText), removed: oldText === undefined ? 0 : lines(oldText) };
}
