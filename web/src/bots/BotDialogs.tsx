// The bot dialogs, drawn over the window while one is open.
import { useStore } from "../prefs";
import { BotEditor } from "./BotEditor";
import { DeleteBotDialog } from "./DeleteBotDialog";
import { botDialog } from "./dialogs";
import "./bots.css";

export function BotDialogs() {
  const dialog = useStore(botDialog);
  if (!dialog) return null;
  if (dialog.kind === "delete") return <DeleteBotDialog key={dialog.bot.id} bot={dialog.bot} />;
  return <BotEditor key={dialog.kind === "edit" ? dialog.bot.id : "new"} bot={dialog.kind === "edit" ? dialog.bot : null} />;
}
