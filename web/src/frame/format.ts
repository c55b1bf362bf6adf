// Formatting helpers every view shares.
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

const monthDay = (d: Date) => `${MONTHS[d.getMonth()]} ${d.getDate()}`;

// "now" under a minute, then minutes, hours and days below a week, else the
// month and day.
export function relativeAge(then: Date | number | string, now: Date | number = Date.now()): string {
  const t = new Date(then).getTime();
  const seconds = Math.max(0, (new Date(now).getTime() - t) / 1000);
  if (seconds < 60) return "now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h`;
  if (seconds < 7 * 86400) return `${Math.floor(seconds / 86400)}d`;
  return monthDay(new Date(t));
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function dayLabel(day: Date | number | string, now: Date | number = Date.now()): string {
  const d = new Date(day);
  const today = new Date(now);
  if (sameDay(d, today)) return "Today";
  const yesterday = new Date(today);
  yesterday.setDate(today.getDate() - 1);
  if (sameDay(d, yesterday)) return "Yesterday";
  return d.getFullYear() === today.getFullYear() ? monthDay(d) : `${monthDay(d)}, ${d.getFullYear()}`;
}

// A time of day, with " tomorrow" or " on {month day}" when it is not today.
// On the 24-hour clock that routines' schedules are written in ("09:00"), so
// a schedule and its next run read alike.
export function timeOfDay(at: Date | number | string, now: Date | number = Date.now()): string {
  const d = new Date(at);
  const today = new Date(now);
  const time = `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
  if (sameDay(d, today)) return time;
  const tomorrow = new Date(today);
  tomorrow.setDate(today.getDate() + 1);
  if (sameDay(d, tomorrow)) return `${time} tomorrow`;
  return `${time} on ${monthDay(d)}`;
}

const oneDecimal = (n: number) => n.toFixed(1).replace(/\.0$/, "");

export function formatCount(n: number): string {
  if (n < 1000) return `${n}`;
  if (n < 1_000_000) return `${oneDecimal(n / 1000)}k`;
  return `${oneDecimal(n / 1_000_000)}M`;
}

export function formatSize(bytes: number): string {
  if (bytes < 1000) return `${bytes} B`;
  if (bytes < 1_000_000) return `${oneDecimal(bytes / 1000)} KB`;
  return `${oneDecimal(bytes / 1_000_000)} MB`;
}

// At most `length` code units and "…", never splitting a surrogate pair.
export function truncate(text: string, length: number): string {
  if (text.length <= length) return text;
  let end = length;
  const code = text.charCodeAt(end - 1);
  if (code >= 0xd800 && code <= 0xdbff) end -= 1;
  return text.slice(0, end) + "…";
}

export function lastSegment(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  const at = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return at < 0 ? trimmed : trimmed.slice(at + 1);
}

export { localTimestamp } from "../store/time";
