// Whether the window has focus, from the window's focus and blur events (the
// desktop shell's own notification comes with the desktop window).
type Listener = (focused: boolean) => void;

let focused = typeof document !== "undefined" && document.hasFocus();
const listeners = new Set<Listener>();
let watching = false;

function set(next: boolean): void {
  if (next === focused) return;
  focused = next;
  for (const listener of [...listeners]) listener(focused);
}

function watch(): void {
  if (watching || typeof window === "undefined") return;
  watching = true;
  window.addEventListener("focus", () => set(true));
  window.addEventListener("blur", () => set(false));
}

export function isWindowFocused(): boolean {
  watch();
  return focused;
}

export function subscribeWindowFocus(listener: Listener): () => void {
  watch();
  listeners.add(listener);
  return () => listeners.delete(listener);
}
