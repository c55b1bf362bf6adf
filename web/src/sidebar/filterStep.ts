// The project filter's cycle: "All Projects" (null), then each project. A
// step keeps its place in the cycle for 1 second: a click within that second
// counts on from the step just taken in the order the cycle had then, even
// when the list of projects moved meanwhile (the filter reorders nothing
// under a quick run of clicks); after it, a click counts from where the
// filter now stands in the current order.
export const STEP_HOLD_MS = 1000;

export interface StepState {
  order: (string | null)[];
  at: number;
  when: number;
}

export function stepProjectFilter(
  keys: string[],
  current: string | null,
  held: StepState | null,
  now: number,
  by = 1,
): { next: string | null; held: StepState } {
  let order: (string | null)[];
  let at: number;
  if (held && now - held.when < STEP_HOLD_MS && held.order.length > 0) {
    order = held.order;
    at = held.at;
  } else {
    order = [null, ...keys];
    at = Math.max(0, order.indexOf(current));
  }
  const n = order.length;
  const to = (((at + by) % n) + n) % n;
  return { next: order[to], held: { order, at: to, when: now } };
}

// The menu over the filter lists the projects once there are 3 or more.
export const FILTER_MENU_AT = 3;
// The space switcher becomes a menu with 4 or more spaces.
export const SPACE_MENU_AT = 4;

export function stepSpace(spaces: string[], current: string | null): string | null {
  const order = [null, ...spaces];
  const at = Math.max(0, order.indexOf(current));
  return order[(at + 1) % order.length];
}
