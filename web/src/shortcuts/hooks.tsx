// Views bind actions to shortcut ids here and never test keys themselves.
import { useEffect, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { createStore, useStore } from "../prefs/store";
import { choiceRouter, installChoiceKeys, type ChoiceKey, type OwnerState } from "./choices";
import { registry, sameMods, type KeyLike } from "./registry";
import { digitFamilyLabel, shortcutsLabel } from "./render";

// Open modal layers (the settings page, the break reminder).
export const modalLayers = createStore<number>(0);
export const modalOpen = () => modalLayers.get() > 0;

// Screens over the whole window (the sign-in screen): while one shows, the
// window's shortcuts are dead, those live in modal layers too.
export const coveringScreens = createStore<number>(0);

export function useCoveringScreen(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    coveringScreens.set((n) => n + 1);
    return () => coveringScreens.set((n) => n - 1);
  }, [active]);
}

export function useModalLayer(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    modalLayers.set((n) => n + 1);
    digitHints.set(false);
    return () => modalLayers.set((n) => n - 1);
  }, [active]);
}

export interface ShortcutOptions {
  enabled?: boolean;
  platformOnly?: boolean;
  skipInTextField?: boolean;
}

export function useShortcut(id: string, action: (event: KeyboardEvent) => void, options: ShortcutOptions = {}): void {
  const { enabled = true, platformOnly = false, skipInTextField = false } = options;
  const ref = useRef(action);
  ref.current = action;
  useEffect(() => {
    if (!enabled) return;
    const onKey = (event: KeyboardEvent) => {
      if (coveringScreens.get() > 0) return;
      if (!registry.hits(id, event, { platformOnly, skipInTextField, modal: modalOpen() })) return;
      event.preventDefault();
      ref.current(event);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [id, enabled, platformOnly, skipInTextField]);
}

// Shown while the session-jump modifiers are held without a digit.
export const digitHints = createStore<boolean>(false);
export const HINT_DELAY_MS = 300;

export function useDigitFamily(id: string, action: (slot: number) => void, options: { enabled?: boolean; hints?: boolean } = {}): void {
  const { enabled = true, hints = false } = options;
  const ref = useRef(action);
  ref.current = action;
  useEffect(() => {
    if (!enabled) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const clear = () => {
      if (timer) clearTimeout(timer);
      timer = null;
      if (hints) digitHints.set(false);
    };
    const onDown = (event: KeyboardEvent) => {
      if (modalOpen()) return clear();
      const slot = registry.digitSlot(id, event);
      if (slot !== null) {
        event.preventDefault();
        event.stopPropagation();
        clear();
        ref.current(slot);
        return;
      }
      if (!hints) return;
      const modifierOnly = ["Alt", "Control", "Meta", "OS", "Shift"].includes(event.key);
      if (modifierOnly && sameMods(registry.heldMods(event), registry.digitModifiers(id))) {
        if (!timer && !digitHints.get()) timer = setTimeout(() => digitHints.set(true), HINT_DELAY_MS);
      } else clear();
    };
    const onUp = () => clear();
    window.addEventListener("keydown", onDown, true);
    window.addEventListener("keyup", onUp, true);
    window.addEventListener("blur", clear);
    return () => {
      clear();
      window.removeEventListener("keydown", onDown, true);
      window.removeEventListener("keyup", onUp, true);
      window.removeEventListener("blur", clear);
    };
  }, [id, enabled, hints]);
}

export function useDigitHints(): boolean {
  return useStore(digitHints);
}

function useRegistryVersion(): number {
  return useSyncExternalStore(registry.subscribe, registry.getVersion, registry.getVersion);
}

export function useShortcutLabel(...ids: string[]): string {
  useRegistryVersion();
  return shortcutsLabel(registry, ids);
}

export function useDigitFamilyLabel(id: string): string {
  useRegistryVersion();
  return digitFamilyLabel(registry, id);
}

export function KeyHint({ ids, family, className }: { ids?: string[]; family?: string; className?: string }) {
  useRegistryVersion();
  const text = family ? digitFamilyLabel(registry, family) : shortcutsLabel(registry, ids ?? []);
  if (!text) return null;
  return <kbd className={className ?? "key-hint"}>{text}</kbd>;
}

// A card that answers with numbered choices. The element's visibility and
// the pointer going down in it are reported to the router.
export function useChoiceOwner(
  ref: RefObject<HTMLElement | null>,
  rank: number,
  onKey: (key: ChoiceKey, event: KeyLike) => boolean,
  enabled = true,
): OwnerState {
  const [state, setState] = useState<OwnerState>({ owns: false, many: false });
  const keyRef = useRef(onKey);
  keyRef.current = onKey;
  useEffect(() => {
    const el = ref.current;
    if (!enabled || !el) return;
    installChoiceKeys();
    const reg = choiceRouter.register({ rank, onKey: (k, e) => keyRef.current(k, e), onState: setState });
    const down = () => choiceRouter.clicked(reg.id);
    el.addEventListener("pointerdown", down, true);
    let observer: IntersectionObserver | null = null;
    if (typeof IntersectionObserver !== "undefined") {
      observer = new IntersectionObserver((entries) => {
        for (const entry of entries) choiceRouter.setVisible(reg.id, entry.isIntersecting);
      });
      observer.observe(el);
    } else choiceRouter.setVisible(reg.id, true);
    return () => {
      observer?.disconnect();
      el.removeEventListener("pointerdown", down, true);
      reg.unregister();
      setState({ owns: false, many: false });
    };
  }, [ref, rank, enabled]);
  return state;
}
