// The composer's shortcuts, bound through one hook with the registry's
// signature; the default chords below stand in until the registry binds them.

import { useEffect, useRef } from "react";

interface Chord {
  key: string;
  meta: boolean;
  shift?: boolean;
  alt?: boolean;
  code?: string;
}

const DEFAULTS: Record<string, Chord> = {
  attach: { key: "o", meta: true, alt: true },
  "model.next": { key: "Tab", meta: false, shift: true },
  "mention.kind": { key: "Tab", meta: false, shift: true },
  "effort.next": { key: "e", meta: true, shift: true },
  "composer.fast": { key: "f", meta: true, shift: true },
  "harness.next": { key: "a", meta: true, shift: true },
  "worktree.toggle": { key: "t", meta: true, shift: true },
  "project.next": { key: "p", meta: true, shift: true },
  "queue.send": { key: "Enter", meta: true },
  "composer.draft": { key: "s", meta: true },
};

export function chordLabel(id: string): string {
  const c = DEFAULTS[id];
  if (!c) return "";
  const mac = typeof navigator !== "undefined" && /Mac/.test(navigator.platform);
  const parts: string[] = [];
  if (c.meta) parts.push(mac ? "⌘" : "Ctrl");
  if (c.alt) parts.push(mac ? "⌥" : "Alt");
  if (c.shift) parts.push("Shift");
  parts.push(c.key === "Enter" ? "⏎" : c.key.length === 1 ? c.key.toUpperCase() : c.key);
  return parts.join(mac ? "" : "+");
}

function matches(c: Chord, e: KeyboardEvent): boolean {
  const keyOk =
    e.key.toLowerCase() === c.key.toLowerCase() ||
    (c.alt === true && c.key.length === 1 && e.code === `Key${c.key.toUpperCase()}`) ||
    (c.code !== undefined && c.code === e.code);
  if (!keyOk) return false;
  const primary = e.metaKey || e.ctrlKey;
  if (c.meta !== primary) return false;
  return (c.shift ?? false) === e.shiftKey && (c.alt ?? false) === e.altKey;
}

function inTextField(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName) || el.isContentEditable;
}

export interface ShortcutOptions {
  enabled?: boolean;
  platformOnly?: boolean;
  skipInTextField?: boolean;
}

export function useShortcut(id: string, action: () => void, options: ShortcutOptions = {}): void {
  const act = useRef(action);
  act.current = action;
  const enabled = options.enabled ?? true;
  const skip = options.skipInTextField ?? false;
  useEffect(() => {
    const chord = DEFAULTS[id];
    if (!enabled || !chord) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !matches(chord, e)) return;
      if (skip && inTextField(e.target)) return;
      e.preventDefault();
      act.current();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [id, enabled, skip]);
}
