// The global Escape: one registered action at a time.
type Action = () => void;
let current: Action | null = null;

export function registerEscape(action: Action): () => void {
  current = action;
  return () => {
    if (current === action) current = null;
  };
}

export function installEscapeHandler(target: Window = window): void {
  target.addEventListener("keydown", (event) => {
    // Command+"." is only kept from the page; it runs nothing.
    if (event.key !== "Escape" && !(event.key === "." && event.metaKey)) return;
    const plain = event.key === "Escape" && !event.altKey && !event.ctrlKey && !event.metaKey && !event.shiftKey;
    if (plain && !event.defaultPrevented) current?.();
    event.preventDefault();
  });
}
