// Which bot dialog is open: the editor (new or for a bot) or the deletion.
import { createStore } from "../prefs/store";
import type { Bot } from "./bots";

export type BotDialog = { kind: "new" } | { kind: "edit"; bot: Bot } | { kind: "delete"; bot: Bot } | null;

export const botDialog = createStore<BotDialog>(null);

export const openNewBot = () => botDialog.set({ kind: "new" });
export const openEditBot = (bot: Bot) => botDialog.set({ kind: "edit", bot });
export const openDeleteBot = (bot: Bot) => botDialog.set({ kind: "delete", bot });
export const closeBotDialog = () => botDialog.set(null);
