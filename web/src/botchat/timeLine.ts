// The time lines between chat items: before the first item and after a gap
// of 15 minutes or more.
export const TIME_GAP_MS = 15 * 60 * 1000;
const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const SHORT_DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

function hhmm(d: Date): string {
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

function dayStart(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

export function timeLabel(at: number, now: number): string {
  const d = new Date(at);
  const n = new Date(now);
  const days = Math.round((dayStart(n) - dayStart(d)) / 86_400_000);
  if (days === 0) return `Today ${hhmm(d)}`;
  if (days === 1) return `Yesterday ${hhmm(d)}`;
  if (days > 1 && days < 7) return `${WEEKDAYS[d.getDay()]} ${hhmm(d)}`;
  const year = d.getFullYear() === n.getFullYear() ? "" : ` ${d.getFullYear()}`;
  return `${SHORT_DAYS[d.getDay()]}, ${MONTHS[d.getMonth()]} ${d.getDate()}${year} ${hhmm(d)}`;
}

// Whether an item at `at` gets a time line after one at `previous`.
export function needsTimeLine(at: number | null, previous: number | null): boolean {
  if (previous === null) return true;
  if (at === null) return false;
  return at - previous >= TIME_GAP_MS;
}
