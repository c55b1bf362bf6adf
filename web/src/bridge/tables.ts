// The commands and events that the bridge treats apart.

// Run by the desktop shell itself on this machine, never by a server's
// dispatcher.
export const DESKTOP_ONLY: ReadonlySet<string> = new Set([
  "list_servers", "local_server", "add_server", "remove_server", "server_unfinished",
  "save_server_cache", "server_caches", "reconnect_servers", "server_invoke", "server_cancel",
  "update_server", "restart_server_now", "servers_behind", "set_server_beta",
  "ignore_server_update", "check_server_update", "forward_port", "add_ssh_server",
  "cancel_add_server", "set_server_on", "network_offline", "network_hint", "rename_server",
  "set_server_address", "trust_host_key", "survey_server", "install_on_server",
  "run_server_login", "run_gh_login", "note_merge_for_star", "star_nolm", "upload_attachment",
  "resume_boat", "extend_boat", "cloud_info", "set_cloud_key", "set_cloud_on",
  "start_cloud_machine", "drop_cloud_machine", "save_cloud_transcript", "cloud_transcript",
  "paste_attachments", "pick_paths", "read_file", "browser_open", "browser_tabs",
  "browser_history", "browser_activate", "browser_close", "browser_move", "browser_nav",
  "browser_layout", "browser_pins", "browser_shutter_ready", "browser_devtools", "browser_pick",
  "browser_snapshot", "chromium_status", "chromium_download", "chromium_remove", "notify_session",
  "set_window_urgent", "check_update", "install_update", "confirm_quit", "dismiss_quit",
  "list_open_apps", "open_in_app", "configure_devaze", "devaze_running", "set_app_selection",
  "idle_seconds", "devaze_done", "devaze_prefs", "set_devaze_pref", "open_login_terminal",
  "run_agent_login", "update_agent_in_terminal", "install_agent_in_terminal",
  "transcription_status", "download_transcription_model", "cancel_transcription_download",
  "delete_transcription_model", "select_transcription_model", "select_transcription_device",
  "set_transcription_mute", "set_transcribe_on", "start_transcription", "transcription_level",
  "stop_transcription", "retry_transcription", "cancel_transcription",
]);

// Never follow a session to its server.
export function isAlwaysLocal(cmd: string): boolean {
  return (
    cmd.startsWith("browser_") ||
    cmd === "notify_session" ||
    cmd === "set_app_selection" ||
    cmd === "devaze_done"
  );
}

// Answers qualified with the server that gave them.
export const RESULT_QUALIFIED: ReadonlySet<string> = new Set([
  "list_projects", "add_project", "github_repos", "clone_github_repo", "remove_project",
  "set_project_space", "move_project", "retag_space", "list_session_index_items",
  "session_index_item", "detach_session", "attach_session", "remove_session_worktree",
  "set_session_flags", "get_session_by_id", "fork_session", "send_msg", "start_pr_session",
  "read_file", "list_bots", "create_bot", "start_bot",
]);

// Events of a remote server whose payload is qualified (sessions recorded).
export const QUALIFIED_EVENTS: ReadonlySet<string> = new Set([
  "session_created", "session_changed", "session_model_changed",
]);
