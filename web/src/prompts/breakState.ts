// The one break-reminder reading shared by the Breaks tab and the reminder:
// the setting, the counted activity and whether the reminder shows.
import { PREFS, prefStore, type BreakReminder } from "../prefs";
import { createStore } from "../prefs/store";
import { NO_ACTIVITY, pickExercise, type Activity, type Exercise } from "./breaks";

export const breakSetting = () => prefStore(PREFS.breakReminder);

export interface ShownBreak {
  exercise: Exercise;
  openedAt: number;
}

export const breakActivity = createStore<Activity>(NO_ACTIVITY);
export const shownBreak = createStore<ShownBreak | null>(null);

export function showBreak(now: number = Date.now()): void {
  if (shownBreak.get()) return;
  shownBreak.set({ exercise: pickExercise(breakSetting().get().off), openedAt: now });
}

// "I'm back": the reminder closes and counting starts again.
export function closeBreak(): void {
  shownBreak.set(null);
  breakActivity.set(NO_ACTIVITY);
}

export function setBreakSetting(next: BreakReminder): void {
  const was = breakSetting().get();
  breakSetting().set(next);
  if (was.on && !next.on) breakActivity.set(NO_ACTIVITY);
}
