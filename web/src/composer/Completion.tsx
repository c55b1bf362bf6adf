// The completion menus under the caret: "@" files, "/" slash commands, "&"
// the project's other tasks and "#" issues and pull requests.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type RefObject } from "react";
import type { Bot } from "../bots/bots";
import { call, errorText } from "../bridge";
import { PREFS, usePref } from "../prefs";
import { useHashMenu, type HashMenuState } from "../references/HashMenu";
import type { SessionIndexItem } from "../store/types";
import { followWindow, popoverPlace, samePlace } from "./Menu";
import {
  botReference,
  hashToken,
  pickCommand,
  rankCommands,
  RECENT_HEADING,
  recentShownCount,
  replaceToken,
  slashToken,
  taskReference,
  wordToken,
  type Edit,
  type SlashCommand,
  type Token,
} from "./text";

// In a bot chat "@" names bots, matched by name in any case.
export function botRows(bots: Bot[], text: string, at: Token): Row[] {
  const q = at.query.toLowerCase();
  return bots
    .filter((b) => !q || b.name.toLowerCase().includes(q))
    .map((b): Row => ({ key: b.id, label: b.name, apply: () => replaceToken(text, at, botReference(b.name, b.id)) }));
}

export const FILE_LIMIT = 25;
export const FILE_WAIT_MS = 60;

export interface Row {
  key: string;
  label: string;
  hint?: string;
  detail?: string;
  tagged?: boolean;
  // A heading drawn above the row, starting a part of the list.
  heading?: string;
  mark?: string;
  markColor?: string;
  priority?: { level: number; label: string };
  apply(): Edit;
}

export interface CompletionState {
  kind: "@" | "/" | "&" | "#" | null;
  rows: Row[];
  loading: boolean;
  empty: string | null;
  header?: HashMenuState;
}

const warmed = new Set<string>();
const commandCache = new Map<string, SlashCommand[] | "failed">();

interface Hit {
  path: string;
  name: string;
  dir: string;
}

function useFileSearch(cwd: string | null, token: Token | null) {
  const [hits, setHits] = useState<{ query: string; rows: Hit[] } | null>(null);
  const answered = useRef(false);
  const gen = useRef(0);
  const query = token?.query ?? null;
  useEffect(() => {
    if (!cwd || query === null) {
      answered.current = false;
      return;
    }
    if (!warmed.has(cwd)) {
      warmed.add(cwd);
      call("warm_file_index", { cwd }).catch((err) => console.warn(`[file index] ${errorText(err)}`));
    }
    const mine = ++gen.current;
    const go = () =>
      call<Hit[]>("search_files", { cwd, query, limit: FILE_LIMIT })
        .then((rows) => {
          answered.current = true;
          if (mine === gen.current) setHits({ query, rows: (Array.isArray(rows) ? rows : []).slice(0, FILE_LIMIT) });
        })
        .catch((err) => console.warn(`[file search] ${errorText(err)}`));
    if (!answered.current) {
      void go();
      return;
    }
    const t = setTimeout(go, FILE_WAIT_MS);
    return () => clearTimeout(t);
  }, [cwd, query]);
  return hits;
}

function useCommands(cwd: string | null, harness: string, open: boolean): SlashCommand[] | null | "failed" {
  const key = `${cwd}\n${harness}`;
  const [, bump] = useState(0);
  useEffect(() => {
    if (!open || !cwd || commandCache.has(key)) return;
    call<SlashCommand[]>("list_slash_commands", { cwd, harness })
      .then((list) => commandCache.set(key, Array.isArray(list) ? list : []))
      .catch((err) => {
        console.warn(`[slash commands] ${errorText(err)}`);
        commandCache.set(key, "failed");
      })
      .finally(() => bump((n) => n + 1));
  }, [open, cwd, harness, key]);
  return commandCache.get(key) ?? null;
}

export interface CompletionInput {
  text: string;
  caret: number;
  cwd: string | null;
  harness: string;
  // The project's other tasks that "&" offers.
  tasks: SessionIndexItem[];
  dismissed: number | null; // the token start the user closed with Escape
  botChat: boolean;
  // The bots "@" offers in a bot chat.
  bots: Bot[];
}

export function useCompletion(input: CompletionInput): CompletionState {
  const { text, caret, cwd, harness, tasks } = input;
  const at = wordToken(text, caret, "@");
  const slash = slashToken(text, caret);
  const amp = wordToken(text, caret, "&");
  const hash = hashToken(text, caret);
  const token = at ?? slash ?? amp ?? hash;
  const closed = token !== null && input.dismissed === token.start;
  const files = useFileSearch(closed || input.botChat ? null : cwd, closed || input.botChat ? null : at);
  const commands = useCommands(cwd, harness, slash !== null && !closed);
  const [recent] = usePref(PREFS.recentCommands);
  const hashMenu = useHashMenu({ text, token: closed ? null : hash, cwd, botChat: input.botChat });
  return useMemo((): CompletionState => {
    const none: CompletionState = { kind: null, rows: [], loading: false, empty: null };
    if (!token || closed) return none;
    if (at && input.botChat) return { kind: "@", rows: botRows(input.bots, text, at), loading: false, empty: null };
    if (at) {
      if (!cwd) return none;
      const rows = (files?.rows ?? []).map((h): Row => ({
        key: h.path,
        label: h.name || h.path,
        detail: h.dir,
        apply: () => replaceToken(text, at, `@${h.path}`),
      }));
      return { kind: "@", rows, loading: files === null, empty: null };
    }
    if (slash) {
      if (commands === null || commands === "failed") return none;
      const recentRows = recentShownCount(commands, slash.query, recent);
      const rows = rankCommands(commands, slash.query, recent).map((c, i): Row => ({
        key: c.name,
        heading: i === 0 && recentRows > 0 ? RECENT_HEADING : undefined,
        label: `/${c.name}`,
        hint: c.argumentHint,
        detail: c.description,
        apply: () => pickCommand(text, c.name),
      }));
      return { kind: "/", rows, loading: false, empty: commands.length === 0 ? "This agent publishes no slash commands" : null };
    }
    if (amp) {
      const others = tasks;
      const q = amp.query.toLowerCase();
      const counts = new Map<string, number>();
      for (const o of others) counts.set(o.title, (counts.get(o.title) ?? 0) + 1);
      const rows = others
        .filter((o) => !q || o.title.toLowerCase().includes(q))
        .slice(0, 25)
        .map((o): Row => ({
          key: o.sessionId,
          label: o.title || "Untitled",
          detail: (counts.get(o.title) ?? 0) > 1 ? (o.worktreeName ?? o.branch ?? undefined) : undefined,
          apply: () => replaceToken(text, amp, taskReference(o.title, o.sessionId)),
        }));
      return { kind: "&", rows, loading: false, empty: others.length === 0 ? "No other tasks in this project" : null };
    }
    if (hash) return { kind: "#", rows: hashMenu.rows, loading: hashMenu.loading, empty: hashMenu.empty, header: hashMenu };
    return none;
  }, [token, closed, at, slash, amp, hash, cwd, files, commands, recent, tasks, text, hashMenu, input.botChat, input.bots]);
}

// Placed on the window beside the composer's box, like the menus: a sheet
// that scrolls (the new-task page) would clip it, and with the composer high
// on the page the room is below it.
function usePlacement(anchor: RefObject<HTMLElement | null>, list: RefObject<HTMLDivElement | null>, state: CompletionState) {
  const [place, setPlace] = useState<CSSProperties | null>(null);
  useLayoutEffect(() => {
    if (!state.kind) return;
    const measure = (e?: Event) => {
      if (e && list.current?.contains(e.target as Node)) return;
      const box = anchor.current?.getBoundingClientRect();
      const el = list.current;
      if (!box || !el) return;
      const inset = 8;
      const at = popoverPlace(
        { top: box.top, bottom: box.bottom, left: box.left + inset },
        { width: box.width - 2 * inset, height: el.scrollHeight },
        { width: window.innerWidth, height: window.innerHeight },
      );
      const next = { ...at, left: box.left + inset, width: box.width - 2 * inset, maxHeight: Math.min(COMPLETION_MAX_HEIGHT, Number(at.maxHeight)) };
      setPlace((prev) => (samePlace(prev, next) ? prev : next));
    };
    return followWindow(measure);
  }, [anchor, list, state]);
  return place;
}

const COMPLETION_MAX_HEIGHT = 360;

export function CompletionMenu({
  state,
  active,
  onPick,
  onHover,
  anchor,
}: {
  state: CompletionState;
  active: number;
  onPick: (i: number) => void;
  onHover: (i: number) => void;
  // The composer's box, which the list lies against.
  anchor: RefObject<HTMLElement | null>;
}) {
  const list = useRef<HTMLDivElement>(null);
  const place = usePlacement(anchor, list, state);
  if (!state.kind) return null;
  const anyTagged = state.rows.some((r) => r.tagged);
  return (
    <div ref={list} className="cmp-completion" role="listbox" data-kind={state.kind} style={place ?? { visibility: "hidden" }}>
      {state.header && state.kind === "#" && state.header.headerView}
      {state.rows.map((r, i) => [
        r.heading && (
          <div key={`heading:${r.key}`} className="cmp-menu-heading" role="presentation">
            {r.heading}
          </div>
        ),
        <div
          key={r.key}
          role="option"
          aria-selected={i === active}
          className="cmp-completion-row"
          onMouseDown={(e) => {
            e.preventDefault();
            onPick(i);
          }}
          onMouseEnter={() => onHover(i)}
        >
          {anyTagged && (
            <span className="cmp-tagged" aria-label={r.tagged ? "Tagged" : undefined}>
              {r.tagged ? "✓" : ""}
            </span>
          )}
          {r.mark && (
            <span className="cmp-row-mark">
              {r.markColor && <span className="cmp-row-dot" style={{ background: r.markColor }} aria-hidden="true" />}
              {r.mark}
            </span>
          )}
          <span className="cmp-row-label">{r.label}</span>
          {r.priority && (
            <span className="cmp-priority" data-level={r.priority.level} title={r.priority.label} aria-label={r.priority.label}>
              {r.priority.level === 1 ? "!" : "▮".repeat(5 - r.priority.level)}
            </span>
          )}
          {r.hint && <span className="cmp-row-hint">{r.hint}</span>}
          {r.detail && <span className="cmp-row-detail">{r.detail}</span>}
        </div>,
      ])}
      {state.rows.length === 0 && state.loading && <div className="cmp-menu-empty">Loading…</div>}
      {state.rows.length === 0 && !state.loading && state.empty && <div className="cmp-menu-empty">{state.empty}</div>}
    </div>
  );
}
