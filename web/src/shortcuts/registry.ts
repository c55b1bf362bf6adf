// The shortcut registry: current chords (defaults under the user's stored
// overrides), the matching rule, recording, and the digit families.
import { currentPageMode } from "../bridge/page_mode";
import { PREFS, readPref, writePref } from "../prefs/registry";
import {
  DESKTOP_ONLY,
  DIGIT_FAMILIES,
  FALLBACKS,
  MODAL_LIVE,
  RESERVED,
  SHARED_PAIRS,
  SHORTCUTS,
  type Chord,
  type DigitFamily,
  type DigitMods,
  type Shortcut,
} from "./table";

// What the registry reads of a key-down.
export interface KeyLike {
  key: string;
  code?: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  repeat?: boolean;
  isComposing?: boolean;
  target?: unknown;
}

export interface Platform {
  mac: boolean;
  // The desktop shell (not an ordinary browser).
  desktop: boolean;
}

export function detectPlatform(): Platform {
  const nav = typeof navigator === "undefined" ? undefined : navigator;
  const mac = nav ? /Mac|iPhone|iPad/.test(nav.platform) : false;
  let desktop = false;
  try {
    desktop = typeof location !== "undefined" && currentPageMode().token === null;
  } catch {
    desktop = false;
  }
  return { mac, desktop };
}

export function sameChord(a: Chord | null | undefined, b: Chord | null | undefined): boolean {
  if (!a || !b) return false;
  return a.key.toLowerCase() === b.key.toLowerCase() && a.meta === b.meta && a.shift === b.shift && a.alt === b.alt;
}

function partnerOf(id: string): string | null {
  for (const [a, b] of SHARED_PAIRS) {
    if (a === id) return b;
    if (b === id) return a;
  }
  return null;
}

const byId = new Map(SHORTCUTS.map((s) => [s.id, s]));
export const shortcutById = (id: string): Shortcut | undefined => byId.get(id);

type Overrides = Record<string, Chord | null>;

// A stored chord kept only in its known form.
function cleanChord(value: unknown): Chord | null | undefined {
  if (value === null) return null;
  if (typeof value !== "object" || Array.isArray(value)) return undefined;
  const v = value as Record<string, unknown>;
  if (typeof v.key !== "string" || v.key === "") return undefined;
  const chord: Chord = { key: v.key, meta: v.meta === true, shift: v.shift === true, alt: v.alt === true };
  if (typeof v.code === "string") chord.code = v.code;
  return chord;
}

const isTextTarget = (target: unknown): boolean => {
  const el = target as { tagName?: string; isContentEditable?: boolean; type?: string } | null;
  if (!el || typeof el.tagName !== "string") return false;
  const tag = el.tagName.toUpperCase();
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  if (tag === "INPUT") {
    const type = (el.type ?? "text").toLowerCase();
    return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file", "image"].includes(type);
  }
  return el.isContentEditable === true;
};
export { isTextTarget };

const MODIFIER_KEYS = new Set(["Shift", "Control", "Alt", "Meta", "OS", "AltGraph", "Hyper", "Super", "CapsLock", "Fn"]);

export class ShortcutRegistry {
  private overrides: Overrides | null = null;
  private digits: Record<string, DigitMods> | null = null;
  private listeners = new Set<() => void>();
  version = 0;

  constructor(public platform: Platform = detectPlatform()) {}

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getVersion = (): number => this.version;

  private notify() {
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }

  // Tests start again from storage.
  reload(platform?: Platform) {
    if (platform) this.platform = platform;
    this.overrides = null;
    this.digits = null;
    this.notify();
  }

  offered(id: string): boolean {
    return byId.has(id) && (this.platform.desktop || !DESKTOP_ONLY.has(id));
  }

  shortcuts(): Shortcut[] {
    return SHORTCUTS.filter((s) => this.offered(s.id));
  }

  // ---- overrides -----------------------------------------------------------

  private load(): Overrides {
    if (this.overrides) return this.overrides;
    const stored = readPref(PREFS.shortcuts) as Record<string, unknown> | null;
    const out: Overrides = {};
    if (stored && typeof stored === "object") {
      for (const [id, value] of Object.entries(stored)) {
        if (!byId.has(id)) continue;
        const chord = cleanChord(value);
        if (chord !== undefined) out[id] = chord;
      }
    }
    this.overrides = out;
    let added = false;
    for (const s of SHORTCUTS) {
      if (!(s.id in FALLBACKS) || s.id in out) continue;
      if (!this.heldByOther(s.chord, s.id)) continue;
      const fallback = FALLBACKS[s.id];
      out[s.id] = fallback && !this.heldByOther(fallback, s.id) ? { ...fallback } : null;
      added = true;
    }
    if (added) this.save();
    return out;
  }

  private save() {
    writePref(PREFS.shortcuts, this.overrides as unknown as Record<string, string | null>);
  }

  // Another shortcut (not the shared partner) whose current chord is this.
  private heldByOther(chord: Chord, id: string, offeredOnly = false): string | null {
    const partner = partnerOf(id);
    for (const s of SHORTCUTS) {
      if (s.id === id || s.id === partner) continue;
      if (offeredOnly && !this.offered(s.id)) continue;
      if (sameChord(this.currentOf(s), chord)) return s.id;
    }
    return null;
  }

  private currentOf(s: Shortcut): Chord | null {
    const o = this.overrides ?? {};
    return s.id in o ? o[s.id] : s.chord;
  }

  bindingOf(id: string): Chord | null {
    const s = byId.get(id);
    if (!s || !this.offered(id)) return null;
    this.load();
    return this.currentOf(s);
  }

  overridden(id: string): boolean {
    return id in this.load();
  }

  setBinding(id: string, chord: Chord) {
    const s = byId.get(id);
    if (!s) return;
    const o = this.load();
    if (sameChord(chord, s.chord)) delete o[id];
    else o[id] = cleanChord(chord) ?? null;
    this.save();
    this.notify();
  }

  clearBinding(id: string) {
    if (!byId.has(id)) return;
    this.load()[id] = null;
    this.save();
    this.notify();
  }

  // The id of the shortcut that holds the default now, or null when reset.
  resetBinding(id: string): string | null {
    const s = byId.get(id);
    if (!s) return null;
    const o = this.load();
    const holder = this.heldByOther(s.chord, id, true);
    if (holder) return holder;
    delete o[id];
    this.save();
    this.notify();
    return null;
  }

  resetAll() {
    this.overrides = {};
    this.save();
    this.notify();
  }

  conflictOf(chord: Chord, except: string | null): string | null {
    this.load();
    const partner = except ? partnerOf(except) : null;
    for (const s of this.shortcuts()) {
      if (s.id === except || s.id === partner) continue;
      if (sameChord(this.currentOf(s), chord)) return s.id;
    }
    return null;
  }

  isReserved(chord: Chord): boolean {
    return RESERVED.some((r) => sameChord(r, chord));
  }

  // ---- matching ------------------------------------------------------------

  matches(event: KeyLike, chord: Chord, platformOnly = false): boolean {
    const key = event.key ?? "";
    const keyHit =
      key.toLowerCase() === chord.key.toLowerCase() ||
      (chord.alt && chord.key.length === 1 && event.code === `Key${chord.key.toUpperCase()}`) ||
      (chord.code !== undefined && chord.code === event.code);
    if (!keyHit) return false;
    if (chord.meta) {
      if (platformOnly) {
        if (this.platform.mac ? !event.metaKey : !event.ctrlKey) return false;
      } else if (!event.metaKey && !event.ctrlKey) return false;
    } else if (event.metaKey || event.ctrlKey) return false;
    return event.shiftKey === chord.shift && event.altKey === chord.alt;
  }

  // Whether a key-down runs the shortcut (modal layers and text fields too).
  hits(id: string, event: KeyLike, opts: { platformOnly?: boolean; skipInTextField?: boolean; modal?: boolean } = {}): boolean {
    if (opts.modal && !MODAL_LIVE.has(id)) return false;
    const chord = this.bindingOf(id);
    if (!chord) return false;
    if (!this.matches(event, chord, opts.platformOnly)) return false;
    if (opts.skipInTextField && isTextTarget(event.target)) return false;
    return true;
  }

  // ---- recording -----------------------------------------------------------

  chordFromKey(event: KeyLike): Chord | null {
    const key = event.key ?? "";
    if (MODIFIER_KEYS.has(key) || key === "Escape" || key === "Dead" || key === "") return null;
    const meta = event.metaKey || event.ctrlKey;
    const alt = event.altKey;
    const shift = event.shiftKey;
    const code = event.code ?? "";
    const digitOrLetter = /^(Key|Digit)(.)$/.exec(code);
    if (alt && digitOrLetter) {
      return { key: digitOrLetter[2].toLowerCase(), meta, shift, alt, code };
    }
    if (key.length === 1) {
      if (!meta && !alt) return null;
      const chord: Chord = { key: key.toLowerCase(), meta, shift, alt };
      if (shift && !/^[a-z0-9]$/i.test(key) && code) chord.code = code;
      return chord;
    }
    if (!meta && !alt && !shift) return null;
    return { key, meta, shift, alt };
  }

  // ---- digit families ------------------------------------------------------

  family(id: string): DigitFamily | undefined {
    return DIGIT_FAMILIES.find((f) => f.id === id);
  }

  private loadDigits(): Record<string, DigitMods> {
    if (this.digits) return this.digits;
    const stored = readPref(PREFS.digitChords) as Record<string, unknown>;
    const out: Record<string, DigitMods> = {};
    for (const [id, value] of Object.entries(stored ?? {})) {
      if (!this.family(id) || !value || typeof value !== "object") continue;
      const v = value as Record<string, unknown>;
      out[id] = { meta: v.meta === true, ctrl: v.ctrl === true, alt: v.alt === true, shift: v.shift === true };
    }
    this.digits = out;
    return out;
  }

  digitModifiers(id: string): DigitMods {
    const f = this.family(id);
    if (!f) return { meta: false, ctrl: false, alt: false, shift: false };
    return this.loadDigits()[id] ?? f.defaults(this.platform.mac);
  }

  setDigitModifiers(id: string, mods: DigitMods) {
    const f = this.family(id);
    if (!f) return;
    const d = this.loadDigits();
    if (sameMods(mods, f.defaults(this.platform.mac))) delete d[id];
    else d[id] = { ...mods };
    writePref(PREFS.digitChords, d);
    this.notify();
  }

  resetDigits() {
    this.digits = {};
    writePref(PREFS.digitChords, {});
    this.notify();
  }

  anyDigitOverride(): boolean {
    return Object.keys(this.loadDigits()).length > 0;
  }

  // The shortcut a digit of this modifier set would collide with.
  digitConflict(mods: DigitMods, slot: number): string | null {
    const primary = this.platform.mac ? mods.meta && !mods.ctrl : mods.ctrl && !mods.meta;
    if (!primary) return null;
    const digit = String((slot + 1) % 10);
    for (const s of this.shortcuts()) {
      const c = this.bindingOf(s.id);
      if (!c || !c.meta || c.shift !== mods.shift || c.alt !== mods.alt) continue;
      if (c.key === digit || c.code === `Digit${digit}`) return s.id;
    }
    return null;
  }

  // Modifiers held during a key-down, the pressed modifier key included.
  heldMods(event: KeyLike): DigitMods {
    return {
      meta: event.metaKey || event.key === "Meta" || event.key === "OS",
      ctrl: event.ctrlKey || event.key === "Control",
      alt: event.altKey || event.key === "Alt",
      shift: event.shiftKey || event.key === "Shift",
    };
  }

  // The slot a key-down picks in a family, or null.
  digitSlot(id: string, event: KeyLike): number | null {
    const f = this.family(id);
    if (!f) return null;
    const m = /^Digit([0-9])$/.exec(event.code ?? "");
    if (!m) return null;
    const n = Number(m[1]);
    const slot = n === 0 ? 9 : n - 1;
    if (slot >= f.slots) return null;
    const mods = this.digitModifiers(id);
    if (!sameMods(this.heldMods(event), mods)) return null;
    if (this.digitConflict(mods, slot)) return null;
    return slot;
  }
}

export function sameMods(a: DigitMods, b: DigitMods): boolean {
  return a.meta === b.meta && a.ctrl === b.ctrl && a.alt === b.alt && a.shift === b.shift;
}

export const registry = new ShortcutRegistry();
