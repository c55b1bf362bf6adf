// Break reminders: the exercises, the counting of time in use, and the
// cards the user switches off.
import type { BreakReminder } from "../prefs/registry";

export interface Exercise {
  name: string;
  text: string;
}

export const EXERCISES: readonly Exercise[] = [
  { name: "Twist", text: "Your agents can wait. Your spine can't." },
  { name: "Pull-ups", text: "Your agents can wait. Your spine can't." },
  { name: "Side bend", text: "Stretch, you gorgeous workaholic." },
  { name: "Walk", text: "Legs exist. Go use them." },
  { name: "Squats", text: "Micro-dose ten squats. No prescription." },
  // U+2011, a hyphen that never breaks the line.
  { name: "Push-ups", text: "Give me ten push\u2011ups. Right now." },
];

export const BREAK_TICK_MS = 30_000;
// Idle time under which the user counts as active.
export const IDLE_LIMIT_S = 300;
export const INPUT_LIMIT_MS = 300_000;
// A longer gap between ticks counts as time away.
export const TICK_GAP_MS = 60_000;
export const AWAY_RESET_MS = 600_000;
export const REMINDER_SECONDS = 60;
export const REMINDER_LOCK_MS = 10_000;

export interface Activity {
  used: number;
  away: number;
}

export const NO_ACTIVITY: Activity = { used: 0, away: 0 };

// `idleSeconds` is null when the computer's idle time could not be read: the
// window's focus and its own last input decide then.
export function isActive(idleSeconds: number | null, focused: boolean, sinceInputMs: number): boolean {
  if (idleSeconds !== null) return idleSeconds < IDLE_LIMIT_S;
  return focused && sinceInputMs < INPUT_LIMIT_MS;
}

export function countTick(activity: Activity, active: boolean, elapsedMs: number): Activity {
  if (active && elapsedMs <= TICK_GAP_MS) return { used: activity.used + elapsedMs, away: 0 };
  const away = activity.away + elapsedMs;
  return { used: away >= AWAY_RESET_MS ? 0 : activity.used, away };
}

export function reminderDue(activity: Activity, minutes: number): boolean {
  return activity.used >= minutes * 60_000;
}

// A random exercise not switched off; any of them when all are off.
export function pickExercise(off: readonly string[], random: () => number = Math.random): Exercise {
  const open = EXERCISES.filter((e) => !off.includes(e.name));
  const from = open.length ? open : EXERCISES;
  return from[Math.min(from.length - 1, Math.floor(random() * from.length))];
}

export function cardsOn(setting: BreakReminder): string[] {
  return EXERCISES.map((e) => e.name).filter((n) => !setting.off.includes(n));
}

// Moves a card in or out of `off`; the last card on stays on.
export function toggleCard(setting: BreakReminder, name: string): BreakReminder {
  if (setting.off.includes(name)) return { ...setting, off: setting.off.filter((n) => n !== name) };
  const on = cardsOn(setting);
  if (on.length <= 1 && on.includes(name)) return setting;
  return { ...setting, off: [...setting.off, name] };
}

// "m:ss" of the seconds left.
export function countdownText(secondsLeft: number): string {
  const s = Math.max(0, Math.ceil(secondsLeft));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
