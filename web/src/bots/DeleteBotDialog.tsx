// "Delete {name}?": the bot goes with its instructions and memory, its chat
// is settled, and the next bot opens when it was the one shown.
import { useEffect, useRef } from "react";
import { call } from "../bridge";
import { useModal } from "../frame/modal";
import { composerState } from "../composer/state";
import { sessionStore } from "../sessions";
import { botStore } from ".";
import { botShown, machineOf, type Bot } from "./bots";
import { closeBotDialog } from "./dialogs";
import { openAfterDelete } from "./open";

export async function deleteBot(bot: Bot): Promise<void> {
  const store = sessionStore;
  const shown = botShown(bot, store.selectionStore.selected, store.visibleItems(), composerState.project);
  const server = machineOf(bot);
  try {
    await call("delete_bot", { id: bot.id }, server);
  } catch (err) {
    store.reportFailure(err);
    return;
  }
  await botStore.reloadBots(server);
  if (shown) openAfterDelete(store, botStore.bots());
}

export function DeleteBotDialog({ bot }: { bot: Bot }) {
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer);
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <div
      ref={layer}
      className="bot-dialog-backdrop"
      onClick={(e) => e.target === e.currentTarget && closeBotDialog()}
      onKeyDown={(e) => {
        if (e.key !== "Escape") return;
        e.preventDefault();
        e.stopPropagation();
        closeBotDialog();
      }}
    >
      <div className="bot-dialog" role="alertdialog" aria-modal="true" aria-labelledby="bot-delete-title">
        <h3 id="bot-delete-title">{`Delete ${bot.name}?`}</h3>
        <p>Its instructions and memory go with it, and its chat is settled.</p>
        <div className="bot-dialog-buttons">
          <button ref={cancel} type="button" className="bot-button" onClick={closeBotDialog}>
            Cancel
          </button>
          <button
            type="button"
            className="bot-button bot-danger"
            onClick={() => {
              closeBotDialog();
              void deleteBot(bot);
            }}
          >
            Delete
          </button>
        </div>
      </div>
    </div>
  );
}
