// "New Task": the new-task page of a project, never a bot's home, so the
// project picker is there whether or not bots exist.
import type { Bot } from "../bots/bots";
import { botAt } from "../bots/bots";
import { focusComposer } from "../frame/keyboardFocus";
import { composerState } from "./state";

export function openNewTask(store: { select(id: string | null): void }, bots: Bot[], project: string | null = null): void {
  const onBot = composerState.project !== null && botAt(bots, composerState.project) !== undefined;
  if (project !== null ? project !== composerState.project : onBot) {
    // The bot's folder was the bot's chat: the page falls back to the
    // project chosen last, or to "Attach project…" when there is none.
    composerState.project = project;
    composerState.branch = null;
    composerState.base = null;
    composerState.changed();
  }
  store.select(null);
  // The page may be the same one (a bot's home gives way to it), so its
  // field does not take the focus by mounting.
  focusComposer();
}
