// Handing an issue to a bot, on the bot's own server.
import { errorText } from "../bridge";
import { sendErrorText, type Issue } from "./logic";

export type Call = (cmd: string, args: Record<string, unknown>, server?: string) => Promise<unknown>;

// Answers the success line; throws the text to show.
export async function sendToBot(
  call: Call,
  bot: { id: string; name: string },
  server: string,
  issue: Pick<Issue, "tracker" | "id" | "identifier" | "title" | "url">,
  note: string,
): Promise<string> {
  const ref = { tracker: issue.tracker, id: issue.id, identifier: issue.identifier, title: issue.title, url: issue.url };
  try {
    await call("send_issue_to_bot", { botId: bot.id, issue: ref, note: note.trim() || null }, server);
  } catch (e) {
    throw new Error(sendErrorText(errorText(e), bot.name));
  }
  return `Sent to ${bot.name}.`;
}
