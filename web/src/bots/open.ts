// Opening a bot: its current chat, else the bot's home (a new chat there).
import { composerState } from "../composer/state";
import { beforeOpening, navigation } from "../frame/navigation";
import type { SessionStore } from "../store/sessionStore";
import { currentChat, machineOf, type Bot } from "./bots";

export async function openBot(store: SessionStore, bot: Bot): Promise<void> {
  navigation.set(beforeOpening);
  // The settled view closes first; the chats are in the active list.
  if (store.listStore.view === "settled") {
    store.setView("active");
    await store.loadLists(machineOf(bot));
  }
  const chat = currentChat(store.visibleItems(), bot);
  if (chat) {
    store.select(chat.sessionId);
    return;
  }
  composerState.project = bot.path;
  composerState.branch = null;
  composerState.base = null;
  composerState.changed();
  store.select(null);
}

// After a bot is deleted: the first bot left, else the new-task page.
export function openAfterDelete(store: SessionStore, left: Bot[]): void {
  if (left.length > 0) void openBot(store, left[0]);
  else {
    if (composerState.project && !store.allProjects().some((p) => p.path === composerState.project)) {
      composerState.project = null;
      composerState.changed();
    }
    store.select(null);
  }
}
