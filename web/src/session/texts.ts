// The fixed sentences of timeline rows whose wording depends on the payload.
import { formatCount, timeOfDay } from "../frame/format";

const str = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

export function permissionDeniedText(message: unknown): string {
  const first = (typeof message === "string" ? message : "").split("\n")[0];
  return /denied/i.test(first.slice(0, 40)) ? first : `Permission denied. ${first}`;
}

// An epoch in seconds or milliseconds, or a date text.
export function resetTime(resetsAt: unknown, now: number = Date.now()): string | null {
  let at: number | null = null;
  if (typeof resetsAt === "number" && Number.isFinite(resetsAt) && resetsAt > 0) at = resetsAt < 1e12 ? resetsAt * 1000 : resetsAt;
  else if (typeof resetsAt === "string" && resetsAt !== "") {
    const t = Date.parse(resetsAt);
    if (!Number.isNaN(t)) at = t;
  }
  return at === null ? null : timeOfDay(at, now);
}

export function rateLimitedText(p: Record<string, unknown>, now: number = Date.now()): { text: string; error: boolean } {
  const reset = resetTime(p.resetsAt, now);
  if (p.usingOverage === true) {
    return { text: `Plan limit reached — now billed as usage.${reset ? ` Resets ${reset}.` : ""}`, error: false };
  }
  let text = "Usage limit reached.";
  if (reset) text += ` Resets ${reset}.`;
  if (p.overageDisabledReason === "org_level_disabled") text += " Your organization has overage turned off.";
  return { text, error: true };
}

export function compactedText(p: Record<string, unknown>): string {
  const pre = p.preTokens;
  const post = p.postTokens;
  if (typeof pre === "number" && typeof post === "number" && pre !== post) {
    return `Compacted · Saved ${formatCount(Math.abs(pre - post))} tokens`;
  }
  return "Compacted";
}

export interface SecretLine {
  text: string;
  // The task the text ends with, drawn as its link.
  task?: { sessionId?: string; title?: string };
}

export function secretAnsweredText(p: Record<string, unknown>): SecretLine | null {
  const name = str(p.name) ?? "secret";
  const task = p.task && typeof p.task === "object" ? (p.task as { sessionId?: string; title?: string }) : undefined;
  switch (p.outcome) {
    case "declined":
      return task ? { text: `Declined ${name} for`, task } : { text: `Declined ${name}` };
    case "used":
      if (task) return { text: `Sent ${name} to`, task };
      return { text: `Used saved ${name}${p.auto === true ? " without asking" : ""}` };
    case "saved":
      if (task) return { text: `Sent ${name} to`, task };
      return { text: `Saved ${name}${p.kept === true ? " on this machine" : " for 24 hours"}` };
    default:
      return null;
  }
}

export function botSecretText(p: Record<string, unknown>): string {
  const bot = str(p.botName) ?? (typeof p.bot === "string" ? p.bot : undefined) ?? "its bot";
  return `Asked ${bot} for ${str(p.name) ?? "a secret"}`;
}

export function retryText(p: Record<string, unknown>): string {
  const message = str(p.message);
  if (message) return message;
  let text = "Retrying";
  if (typeof p.attempt === "number") {
    text += ` — attempt ${p.attempt}`;
    if (typeof p.maxRetries === "number" && p.maxRetries !== 0) text += ` of ${p.maxRetries}`;
  }
  const why = [p.status, p.reason].filter((v) => v !== undefined && v !== null && v !== "").join(" ");
  if (why) text += ` (${why})`;
  return text;
}

export const WORKING_WORDS = ["Working", "Cooking", "Brewing", "Thinking"];

export function backgroundLabel(n: number): { text: string; label: string } {
  const s = n === 1 ? "" : "s";
  return { text: `${n} Background Task${s}`, label: `Show ${n} background task${s} in the subagent panel` };
}

export const REACTIONS: { emoji: string; label: string }[] = [
  { emoji: "👍", label: "Like" },
  { emoji: "👎", label: "Dislike" },
  { emoji: "❤️", label: "Love" },
  { emoji: "😂", label: "Laughing" },
  { emoji: "🎉", label: "Celebrating" },
  { emoji: "✅", label: "Done" },
  { emoji: "👀", label: "Seen" },
  { emoji: "😢", label: "Sad" },
];

export function reactionLabel(emoji: string, byUser: boolean): string {
  const label = REACTIONS.find((r) => r.emoji === emoji)?.label ?? emoji;
  return `${byUser ? "You" : "Bot"} reacted: ${label}`;
}
