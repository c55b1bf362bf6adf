// Numbered choices: cards that answer with 1–9 and Enter register as owners;
// one key-down goes to one owner, the one last clicked while still visible,
// else the visible one of the highest rank (the oldest among equals). While
// the focus is where typed digits stay (the composer, a field, a dialog), no
// owner owns the keys, so no card shows numbers that would type instead.
import { isTextTarget, type KeyLike } from "./registry";

export type ChoiceKey = "1" | "2" | "3" | "4" | "5" | "6" | "7" | "8" | "9" | "Enter";

export interface ChoiceOwner {
  rank: number;
  // Takes the key; false leaves it (nothing happens, the event goes on).
  onKey: (key: ChoiceKey, event: KeyLike) => boolean;
  // Told whenever ownership or the number of visible owners changes.
  onState?: (state: OwnerState) => void;
}

export interface OwnerState {
  owns: boolean;
  many: boolean;
}

interface Entry {
  owner: ChoiceOwner;
  visible: boolean;
  order: number;
  last?: OwnerState;
}

type ElementLike = {
  tagName?: string;
  getAttribute?: (name: string) => string | null;
  closest?: (selector: string) => unknown;
};

// Inside these the keys belong to the control.
const CONTAINERS = 'form, dialog, [role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"]';

function leftToTarget(key: ChoiceKey, target: unknown): boolean {
  const el = target as ElementLike | null;
  if (!el || typeof el.tagName !== "string") return false;
  if (isTextTarget(el)) return true;
  if (typeof el.closest === "function" && el.closest(CONTAINERS)) return true;
  if (key !== "Enter") return false;
  const tag = el.tagName.toUpperCase();
  const role = el.getAttribute?.("role") ?? "";
  return tag === "BUTTON" || tag === "A" || tag === "SELECT" || tag === "OPTION" || role === "button" || role === "link" || role === "option";
}

export class ChoiceRouter {
  private entries = new Map<number, Entry>();
  private next = 0;
  private lastClicked: number | null = null;
  private focused: unknown = null;

  register(owner: ChoiceOwner): { id: number; unregister: () => void } {
    const id = ++this.next;
    this.entries.set(id, { owner, visible: false, order: id });
    this.refresh();
    return {
      id,
      unregister: () => {
        this.entries.delete(id);
        if (this.lastClicked === id) this.lastClicked = null;
        this.refresh();
      },
    };
  }

  setVisible(id: number, visible: boolean) {
    const e = this.entries.get(id);
    if (!e || e.visible === visible) return;
    e.visible = visible;
    this.refresh();
  }

  clicked(id: number) {
    if (!this.entries.has(id)) return;
    this.lastClicked = id;
    this.refresh();
  }

  // The element that holds the focus now (null: none, the page's body).
  focusMoved(target: unknown) {
    if (target === this.focused) return;
    this.focused = target;
    this.refresh();
  }

  // The owner the keys go to now.
  current(): number | null {
    const last = this.lastClicked !== null ? this.entries.get(this.lastClicked) : undefined;
    if (last?.visible) return this.lastClicked;
    let best: [number, Entry] | null = null;
    for (const [id, e] of this.entries) {
      if (!e.visible) continue;
      if (!best || e.owner.rank > best[1].owner.rank) best = [id, e];
    }
    return best ? best[0] : null;
  }

  private refresh() {
    const focus = (this.focused as { isConnected?: boolean } | null)?.isConnected === false ? null : this.focused;
    const owner = leftToTarget("1", focus) ? null : this.current();
    const many = [...this.entries.values()].filter((e) => e.visible).length > 1;
    for (const [id, e] of this.entries) {
      const state = { owns: id === owner, many };
      if (e.last && e.last.owns === state.owns && e.last.many === state.many) continue;
      e.last = state;
      e.owner.onState?.(state);
    }
  }

  // A key-down from the window; true when an owner took it.
  handle(event: KeyLike & { defaultPrevented?: boolean; preventDefault?: () => void; stopPropagation?: () => void }): boolean {
    const key = event.key;
    if (key !== "Enter" && !/^[1-9]$/.test(key)) return false;
    if (event.metaKey || event.ctrlKey || event.altKey || event.shiftKey) return false;
    if (event.repeat || event.isComposing || event.defaultPrevented) return false;
    if (leftToTarget(key as ChoiceKey, event.target)) return false;
    const id = this.current();
    if (id === null) return false;
    const taken = this.entries.get(id)!.owner.onKey(key as ChoiceKey, event);
    if (taken) {
      event.preventDefault?.();
      event.stopPropagation?.();
    }
    return taken;
  }
}

export const choiceRouter = new ChoiceRouter();

let installed = false;
export function installChoiceKeys(target: Window = window): void {
  if (installed) return;
  installed = true;
  // Capturing: a key a card takes never reaches the page's other listeners
  // (the composer focuses itself on a printable key typed outside a field).
  target.addEventListener("keydown", (event) => choiceRouter.handle(event), true);
  // focusout names where the focus goes; none when it falls to the body.
  target.addEventListener("focusin", (event) => choiceRouter.focusMoved(event.target), true);
  target.addEventListener("focusout", (event) => choiceRouter.focusMoved((event as FocusEvent).relatedTarget), true);
  choiceRouter.focusMoved(target.document?.activeElement ?? null);
}
