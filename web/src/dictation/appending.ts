// Where dictated text lands in the composers.

export const GONE_TEXT = "The task you dictated into is gone; the text is here.";

// One space between what was there and the dictated text.
export function appended(existing: string, text: string): string {
  if (existing === "") return text;
  return /\s$/.test(existing) ? existing + text : `${existing} ${text}`;
}

// A session's key whose session is gone gives way to the current one; so
// does the new task's key from before its project was known (a dictation
// begun as the page loads), which no composer shows once the project is in.
export function dictationTarget(target: string, current: string, sessionExists: (id: string) => boolean): { key: string; gone: boolean } {
  if (target === "new:" && current.startsWith("new:")) return { key: current, gone: false };
  const session = !target.startsWith("new:") && !target.startsWith("draft:");
  if (session && !sessionExists(target)) return { key: current, gone: true };
  return { key: target, gone: false };
}
