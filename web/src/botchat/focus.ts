// A request to show what a task reported in its bot's chat.
import { createStore } from "../prefs/store";

export interface TaskFocus {
  chat: string;
  task: string;
  // Each request scrolls and highlights again, even for the same task.
  at: number;
}

export const taskFocus = createStore<TaskFocus | null>(null);

export function showTaskReport(chat: string, task: string, select: (id: string) => void) {
  select(chat);
  taskFocus.set({ chat, task, at: Date.now() });
}

export const FOCUS_GAP_PX = 12;
export const FOCUS_HIGHLIGHT_MS = 1600;

// The scroll position that puts an element 12 pixels below its scroller's top.
export function focusScrollTop(scrollTop: number, scrollerTop: number, elementTop: number): number {
  return Math.max(0, scrollTop + elementTop - scrollerTop - FOCUS_GAP_PX);
}
