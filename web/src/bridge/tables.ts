// The commands and events that the bridge treats apart.

import { DESKTOP_COMMANDS } from "./desktopCommands";

// Run by the desktop shell itself on this machine, never by a server's
// dispatcher.
export const DESKTOP_ONLY: ReadonlySet<string> = new Set(DESKTOP_COMMANDS);

// Never follow a session to its server.
export function isAlwaysLocal(cmd: string): boolean {
  return cmd.startsWith("browser_") || cmd === "notify_session" || cmd === "set_app_selection" || cmd === "devaze_done";
}

// Answers qualified with the server that gave them.
export const RESULT_QUALIFIED: ReadonlySet<string> = new Set([
  "list_projects",
  "add_project",
  "github_repos",
  "clone_github_repo",
  "remove_project",
  "set_project_space",
  "move_project",
  "retag_space",
  "list_session_index_items",
  "session_index_item",
  "detach_session",
  "attach_session",
  "remove_session_worktree",
  "set_session_flags",
  "get_session_by_id",
  "fork_session",
  "send_msg",
  "start_pr_session",
  "read_file",
  "list_bots",
  "create_bot",
  "start_bot",
]);

// Events of a remote server whose payload is qualified (sessions recorded).
export const QUALIFIED_EVENTS: ReadonlySet<string> = new Set(["session_created", "session_changed", "session_model_changed"]);
