// The bot's library and routines at the end of its chat's "More" view: each
// list loaded for the shown bot, reloaded on its change event and every
// minute (the library also when the chat stops working).
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { call, errorText, listen } from "../bridge";
import { copyText } from "../frame/copy";
import { takeFallenFocus } from "../frame/keyboardFocus";
import { useMenuButton } from "../frame/menuKeys";
import { openLink } from "../frame/links";
import { openFile } from "../markdown/Markdown";
import { FileIcon } from "../files/icons";
import { qualify } from "../bridge/paths";
import { docs } from "../docs/docs";
import { DocBanner, DocContent, DocTools, useDocScope } from "../docs/DocumentView";
import {
  CATEGORY_LABELS,
  filterEntries,
  isMarkdown,
  LIBRARY_EMPTY,
  LIBRARY_ERRORS,
  libraryEntries,
  libraryTools,
  nextRunText,
  routineOrder,
  ROUTINE_ERRORS,
  ROUTINES_EMPTY,
  scheduleText,
  type Category,
  type LibraryAnswer,
  type LibraryEntry,
  type Routine,
} from "./library";

const RELOAD_MS = 60_000;
const PAGE = 10;
// How far each chat's library was opened with Load more, for the run.
const shownByChat = new Map<string, number>();

function useBotList<T>(cmd: string, event: string, botId: string, server: string, again: unknown): { value: T | null; reload: () => Promise<void> } {
  const [value, setValue] = useState<T | null>(null);
  const current = useRef(botId);
  current.current = botId;
  const reload = useCallback(async () => {
    const asked = botId;
    try {
      const answer = await call<T>(cmd, { botId }, server);
      // An answer for a bot no longer shown is dropped.
      if (current.current === asked) setValue(answer);
    } catch {
      // A failed load keeps the previous list.
    }
  }, [cmd, botId, server]);
  useEffect(() => {
    setValue(null);
    void reload();
    const timer = setInterval(() => void reload(), RELOAD_MS);
    let stop: (() => void) | null = null;
    let gone = false;
    void listen(event, (e) => {
      if (e.server === server) void reload();
    }).then((s) => (gone ? s() : (stop = s)));
    return () => {
      gone = true;
      clearInterval(timer);
      stop?.();
    };
  }, [reload, event, server]);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    void reload();
  }, [again, reload]);
  return { value, reload };
}

// Shared by both lists: the command, then the list's error text, then a reload.
async function act(run: () => Promise<unknown>, label: string, setError: (e: string | null) => void, reload: () => Promise<void>) {
  try {
    await run();
    setError(null);
  } catch (e) {
    setError(`${label}: ${errorText(e)}`);
  }
  await reload();
}

// The icons of the kinds, drawn in a 16 × 16 box with the text colour.
const KIND_PATHS: Record<string, string> = {
  doc: "M4 1.5h5l3 3v10H4zM6 7h4M6 9.5h4M6 12h3",
  text: "M4 1.5h5l3 3v10H4zM6 7h4M6 9.5h4M6 12h3",
  image: "M2 3h12v10H2zM2 11l3.5-3.5L8 10l2-2 4 4M10.5 6.2a.8.8 0 1 0 .01 0",
  video: "M2 3h12v10H2zM6.5 5.5v5l4-2.5z",
  file: "M4 1.5h5l3 3v10H4zM9 1.5v3h3",
  link: "M7 9a2.5 2.5 0 0 0 3.5 0l2-2A2.5 2.5 0 0 0 9 3.5l-1 1M9 7a2.5 2.5 0 0 0-3.5 0l-2 2A2.5 2.5 0 0 0 7 12.5l1-1",
};

function KindIcon({ kind }: { kind: string }) {
  return (
    <svg className="lib-kind" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <path d={KIND_PATHS[kind] ?? KIND_PATHS.file} fill="none" stroke="currentColor" strokeWidth="1.2" strokeLinejoin="round" strokeLinecap="round" />
    </svg>
  );
}

// A row's "⋯" menu, walked by the keys as every menu is; a pick closes it.
function MoreMenu({ name, children }: { name: string; children: ReactNode }) {
  const menu = useMenuButton<HTMLSpanElement, HTMLSpanElement>();
  return (
    <span ref={menu.box} className="lib-menu-wrap">
      <button {...menu.toggle} type="button" className="panel-link" aria-label={`More for ${name}`}>
        ⋯
      </button>
      {menu.open && (
        <span ref={menu.menu} className="lib-menu" role="menu" onClick={menu.close}>
          {children}
        </span>
      )}
    </span>
  );
}

function EntryRow({
  entry,
  onPin,
  onRemove,
  onRead,
  focused,
}: {
  entry: LibraryEntry;
  onPin: () => void;
  onRemove: () => void;
  onRead: () => void;
  // Back from its document: the row takes the focus that fell.
  focused: boolean;
}) {
  const opener = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (focused) takeFallenFocus(opener.current);
  }, [focused]);
  const open = (primary: boolean) => {
    if (entry.kind === "link") openLink(entry.target, { external: primary });
    else if (isMarkdown(entry) && !primary) onRead();
    else openFile(entry.target);
  };
  return (
    <li className="lib-row" data-key={entry.key}>
      <button
        ref={opener}
        type="button"
        className="lib-open"
        aria-label={`Open ${entry.name}`}
        title={entry.location || undefined}
        onClick={(e) => open(e.metaKey || e.ctrlKey)}
      >
        {entry.kind === "link" ? <KindIcon kind={entry.kind} /> : <FileIcon name={entry.target} />}
        <span className="lib-name">{entry.name}</span>
        {entry.location && <span className="lib-location">{entry.location}</span>}
        {entry.pinned && <span className="lib-pin">Pinned</span>}
      </button>
      <MoreMenu name={entry.name}>
        <button type="button" role="menuitem" onClick={onPin}>
          {entry.pinned ? "Unpin" : "Pin"}
        </button>
        <button type="button" role="menuitem" onClick={() => void copyText(entry.target)}>
          {entry.kind === "link" ? "Copy link" : "Copy path"}
        </button>
        {entry.filed && (
          <button type="button" role="menuitem" className="lib-danger" onClick={onRemove}>
            Remove
          </button>
        )}
      </MoreMenu>
    </li>
  );
}

export function BotLibrary({ botId, server, running }: { botId: string; server: string; running: boolean }) {
  // Each time the chat stops working the library is read again.
  const [stops, setStops] = useState(0);
  const wasRunning = useRef(running);
  useEffect(() => {
    if (wasRunning.current && !running) setStops((n) => n + 1);
    wasRunning.current = running;
  }, [running]);
  const { value, reload } = useBotList<LibraryAnswer>("list_library", "library_changed", botId, server, stops);
  const [error, setError] = useState<string | null>(null);
  const [searching, setSearching] = useState(false);
  const [query, setQuery] = useState("");
  const [category, setCategory] = useState<Category>("all");
  const chatKey = `${server}\n${botId}`;
  const [, showMore] = useState(0);
  const shown = shownByChat.get(chatKey) ?? PAGE;
  const filter = useMenuButton<HTMLSpanElement, HTMLSpanElement>();
  const [reading, setReading] = useState<string | null>(null);
  const [wasRead, setWasRead] = useState<string | null>(null);
  useEffect(() => setReading(null), [botId]);
  if (!value) return null;
  const entries = libraryEntries(value);
  const read = reading ? entries.find((e) => e.key === reading) : undefined;
  if (read)
    return (
      <DocReader
        botId={botId}
        server={server}
        entry={read}
        back={() => {
          setWasRead(read.key);
          setReading(null);
        }}
      />
    );
  const tools = libraryTools(entries);
  const listed = filterEntries(entries, query, category);
  const pin = (e: LibraryEntry) =>
    act(
      () => call("set_library_pinned", { botId, key: e.key, pinned: !e.pinned }, server),
      e.pinned ? LIBRARY_ERRORS.unpin : LIBRARY_ERRORS.pin,
      setError,
      reload,
    );
  const remove = (e: LibraryEntry) => act(() => call("remove_library_item", { botId, id: e.id }, server), LIBRARY_ERRORS.remove, setError, reload);
  return (
    <section className="more-section bot-library" aria-label="Library">
      <h4>
        Library
        {entries.length > 1 && <span className="more-count">{entries.length}</span>}
        {category !== "all" && <span className="more-count">· {CATEGORY_LABELS[category]}</span>}
        {tools.search && (
          <button type="button" className="panel-link" aria-pressed={searching} onClick={() => setSearching(!searching)}>
            Search
          </button>
        )}
        {tools.categories.length > 0 && (
          <span ref={filter.box} className="lib-menu-wrap">
            <button {...filter.toggle} type="button" className="panel-link">
              Filter
            </button>
            {filter.open && (
              <span ref={filter.menu} className="lib-menu" role="menu">
                {tools.categories.map((c) => (
                  <button
                    key={c}
                    type="button"
                    role="menuitemradio"
                    aria-checked={c === category}
                    onClick={() => {
                      setCategory(c);
                      filter.close();
                    }}
                  >
                    {CATEGORY_LABELS[c]}
                  </button>
                ))}
              </span>
            )}
          </span>
        )}
      </h4>
      {searching && (
        <input
          className="lib-search"
          placeholder="Search"
          aria-label="Search the library"
          autoFocus
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Escape") return;
            e.stopPropagation();
            setQuery("");
            setSearching(false);
          }}
          onBlur={() => query === "" && setSearching(false)}
        />
      )}
      {error && <p className="panel-error">{error}</p>}
      {entries.length === 0 && <p className="panel-empty">{LIBRARY_EMPTY}</p>}
      {entries.length > 0 && listed.length === 0 && <p className="panel-empty">Nothing matches.</p>}
      <ul className="lib-list">
        {listed.slice(0, shown).map((e) => (
          <EntryRow
            key={e.key}
            entry={e}
            onPin={() => void pin(e)}
            onRemove={() => void remove(e)}
            onRead={() => setReading(e.key)}
            focused={wasRead === e.key}
          />
        ))}
      </ul>
      {listed.length > shown && (
        <button
          type="button"
          className="panel-link"
          onClick={() => {
            shownByChat.set(chatKey, shown + PAGE);
            showMore((n) => n + 1);
          }}
        >
          Load more
        </button>
      )}
    </section>
  );
}

export function BotRoutines({ botId, server, now }: { botId: string; server: string; now?: number }) {
  const { value, reload } = useBotList<Routine[]>("list_routines", "routines_changed", botId, server, null);
  const [error, setError] = useState<string | null>(null);
  const [editId, setEditId] = useState<string | null>(null);
  const [wasEdited, setWasEdited] = useState<string | null>(null);
  const order = useRef<string[] | null>(null);
  useEffect(() => {
    order.current = null;
    setEditId(null);
  }, [botId]);
  if (!value) return null;
  order.current = routineOrder(order.current, value);
  const routines = order.current.map((id) => value.find((r) => r.id === id)).filter((r): r is Routine => !!r);
  const toggle = (r: Routine) =>
    act(() => call("set_routine_paused", { id: r.id, paused: !r.paused }, server), r.paused ? ROUTINE_ERRORS.resume : ROUTINE_ERRORS.pause, setError, reload);
  const remove = (r: Routine) => act(() => call("delete_routine", { id: r.id }, server), ROUTINE_ERRORS.delete, setError, reload);
  const editing = editId ? routines.find((r) => r.id === editId) : undefined;
  if (editing)
    return (
      <RoutineEditor
        routine={editing}
        error={error}
        now={now}
        back={() => {
          setWasEdited(editing.id);
          setEditId(null);
        }}
        save={(name, prompt) => act(() => call("update_routine", { id: editing.id, name, prompt }, server), ROUTINE_ERRORS.save, setError, reload)}
      />
    );
  return (
    <RoutineList
      routines={routines}
      error={error}
      now={now}
      onToggle={(r) => void toggle(r)}
      onDelete={(r) => void remove(r)}
      onOpen={(r) => setEditId(r.id)}
      focusId={wasEdited}
    />
  );
}

// Whether the editor holds a change worth saving: a differing trimmed name
// or instructions, neither blank.
export function routineChanged(routine: Routine, name: string, prompt: string): { dirty: boolean; savable: boolean } {
  const dirty = name !== routine.name || prompt !== routine.prompt;
  const differs = name.trim() !== routine.name.trim() || prompt.trim() !== routine.prompt.trim();
  return { dirty, savable: differs && name.trim() !== "" && prompt.trim() !== "" };
}

export function RoutineEditor({
  routine,
  error,
  now,
  back,
  save,
}: {
  routine: Routine;
  error: string | null;
  now?: number;
  back: () => void;
  save: (name: string, prompt: string) => Promise<void>;
}) {
  const [name, setName] = useState(routine.name);
  const [prompt, setPrompt] = useState(routine.prompt);
  const [saving, setSaving] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  // A save's reload brings the routine's new values: the edits start from them.
  useEffect(() => {
    setName(routine.name);
    setPrompt(routine.prompt);
  }, [routine.name, routine.prompt]);
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, window.innerHeight * 0.6)}px`;
  }, [prompt]);
  const { dirty, savable } = routineChanged(routine, name, prompt);
  // Opened from its row, which went: its first control takes the focus.
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => takeFallenFocus(first.current), []);
  return (
    <section className="more-section routine-editor" aria-label="Routine">
      <div className="routine-editor-head">
        <button ref={first} type="button" className="panel-link" onClick={back}>
          Back
        </button>
        <h4>Routines</h4>
      </div>
      <label className="routine-field">
        Name
        <input value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="routine-field">
        Instructions
        <textarea ref={area} rows={7} value={prompt} onChange={(e) => setPrompt(e.target.value)} />
      </label>
      <div className="routine-field">
        Schedule
        <span className="routine-schedule">
          {scheduleText(routine.schedule)} · {nextRunText(routine, now)}
        </span>
      </div>
      {error && <p className="panel-error">{error}</p>}
      <div className="routine-buttons">
        <button
          type="button"
          className="panel-button"
          disabled={!savable || saving}
          onClick={async () => {
            setSaving(true);
            // The editor stays; the reload's new values clear the edits.
            await save(name, prompt);
            setSaving(false);
          }}
        >
          Save changes
        </button>
        {dirty && (
          <button
            type="button"
            className="panel-link"
            onClick={() => {
              setName(routine.name);
              setPrompt(routine.prompt);
            }}
          >
            Discard
          </button>
        )}
      </div>
    </section>
  );
}

// A Markdown document of the library, read in the panel through the
// documents store; read again when it opens, on Reload and when it changes.
function DocReader({ botId, server, entry, back }: { botId: string; server: string; entry: LibraryEntry; back: () => void }) {
  const scope = `library\n${botId}`;
  const path = qualify(entry.target, server);
  useDocScope(scope);
  const doc = docs.find(scope, path);
  useEffect(() => {
    if (docs.find(scope, path)) void docs.reload(scope, path);
    else docs.open(scope, path);
  }, [scope, path, entry.time]);
  // Opened from its row, which went: its first control takes the focus.
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => takeFallenFocus(first.current), []);
  return (
    <section className="more-section lib-reader" aria-label={entry.name}>
      <div className="lib-reader-head">
        <button ref={first} type="button" className="panel-link" onClick={back}>
          Back
        </button>
        <span className="lib-reader-name">{entry.name}</span>
        {doc && <DocTools scope={scope} doc={doc} />}
        <button type="button" className="panel-link" title="Reload" onClick={() => void docs.reload(scope, path)}>
          Reload
        </button>
      </div>
      {doc && <DocBanner scope={scope} doc={doc} />}
      {!doc || doc.body.kind === "loading" ? (
        <span className="doc-spinner" role="status" aria-label="Reading the file" />
      ) : (
        <DocContent scope={scope} doc={doc} />
      )}
    </section>
  );
}

function RoutineRow({
  routine: r,
  now,
  onToggle,
  onDelete,
  onOpen,
  focused,
}: {
  routine: Routine;
  now?: number;
  onToggle: (r: Routine) => void;
  onDelete: (r: Routine) => void;
  onOpen: (r: Routine) => void;
  // Back from its editor: the row takes the focus that fell.
  focused: boolean;
}) {
  const text = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (focused) takeFallenFocus(text.current);
  }, [focused]);
  return (
    <li className="routine" data-paused={r.paused || undefined}>
      <span
        ref={text}
        className="routine-text"
        role="button"
        tabIndex={0}
        aria-label={`Edit ${r.name}`}
        onClick={() => onOpen(r)}
        onKeyDown={(e) => {
          if (e.key !== "Enter" && e.key !== " ") return;
          e.preventDefault();
          onOpen(r);
        }}
      >
        <span className="routine-name">{r.name}</span>
        <span className="routine-when">
          {scheduleText(r.schedule)} · {nextRunText(r, now)}
        </span>
      </span>
      <button
        type="button"
        role="switch"
        className="routine-switch"
        aria-checked={!r.paused}
        aria-label={r.paused ? `Turn on ${r.name}` : `Turn off ${r.name}`}
        onClick={() => onToggle(r)}
      />
      <MoreMenu name={r.name}>
        <button type="button" role="menuitem" className="lib-danger" onClick={() => onDelete(r)}>
          Delete routine
        </button>
      </MoreMenu>
    </li>
  );
}

export function RoutineList({
  routines,
  error,
  now,
  onToggle,
  onDelete,
  onOpen = () => {},
  focusId = null,
}: {
  routines: Routine[];
  error: string | null;
  now?: number;
  onToggle: (r: Routine) => void;
  onDelete: (r: Routine) => void;
  onOpen?: (r: Routine) => void;
  // The routine whose editor just went back to the list.
  focusId?: string | null;
}) {
  return (
    <section className="more-section bot-routines" aria-label="Routines">
      <h4>Routines</h4>
      {error && <p className="panel-error">{error}</p>}
      {routines.length === 0 && <p className="panel-empty">{ROUTINES_EMPTY}</p>}
      <ul className="lib-list">
        {routines.map((r) => (
          <RoutineRow key={r.id} routine={r} now={now} onToggle={onToggle} onDelete={onDelete} onOpen={onOpen} focused={focusId === r.id} />
        ))}
      </ul>
    </section>
  );
}
