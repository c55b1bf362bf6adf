// The files view of a session: the file list (a lazily read tree with a
// search) beside the viewer of the open file.
import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { call, errorText, fileUrl } from "../bridge";
import { PREFS, usePref } from "../prefs";
import { useShortcut } from "../shortcuts/hooks";
import { useSessions } from "../sessions";
import { tabStore } from "../tabs/tabs";
import { CodeView } from "./CodeView";
import { FileIcon } from "./icons";
import { isMarkdownName, steppedFile, type DirEntry, type OpenFile } from "./openFiles";
import { fileTabKey, openFiles, openInSession, relativeTo, resolvePath, watchFiles } from "./session";
import { docs, filesScope } from "../docs/docs";
import { DocumentView, useDocScope } from "../docs/DocumentView";
import { unsaved } from "../docs/docStore";
import "./files.css";

interface TreeState {
  children: Map<string, DirEntry[]>;
  expanded: Set<string>;
  cursor: string | null;
}

// Each scope's tree outlives the view, so returning to it finds it as left.
const trees = new Map<string, TreeState>();
function treeOf(scope: string): TreeState {
  let t = trees.get(scope);
  if (!t) {
    t = { children: new Map(), expanded: new Set(), cursor: null };
    trees.set(scope, t);
  }
  return t;
}

interface Row {
  entry: DirEntry;
  depth: number;
}

function visibleRows(tree: TreeState): Row[] {
  const rows: Row[] = [];
  const walk = (dir: string, depth: number) => {
    for (const entry of tree.children.get(dir) ?? []) {
      rows.push({ entry, depth });
      if (entry.isDir && tree.expanded.has(entry.path)) walk(entry.path, depth + 1);
    }
  };
  walk("", 0);
  return rows;
}

const parentOf = (rel: string) => (rel.includes("/") ? rel.slice(0, rel.lastIndexOf("/")) : "");
const nameOf = (path: string) => path.replace(/\/+$/, "").split("/").pop() ?? path;

function useScopeFiles(scope: string) {
  const get = useCallback(() => openFiles.get(scope), [scope]);
  return useSyncExternalStore(openFiles.subscribe, get, get);
}

// Drawn again only when its entry, depth, openness or cursor changes: the
// entry objects are the listing's own and `onPick` keeps its identity.
const TreeRow = memo(function TreeRow({
  entry,
  depth,
  open,
  cursor,
  onPick,
}: {
  entry: DirEntry;
  depth: number;
  open: boolean;
  cursor: boolean;
  onPick: (entry: DirEntry) => void;
}) {
  return (
    <div
      role="treeitem"
      aria-level={depth + 1}
      aria-expanded={entry.isDir ? open : undefined}
      aria-selected={cursor}
      tabIndex={cursor ? 0 : -1}
      className="file-row"
      data-path={entry.path}
      data-ignored={entry.ignored || undefined}
      title={entry.path}
      style={{ paddingLeft: 8 + depth * 12 }}
      onClick={() => onPick(entry)}
    >
      {entry.isDir ? (
        <span className="file-marker" aria-hidden="true">
          {open ? "▾" : "▸"}
        </span>
      ) : (
        <span className="file-marker" />
      )}
      <FileIcon name={entry.name} dir={entry.isDir} />
      <span className="file-name">{entry.name}</span>
    </div>
  );
});

const RETRY_MS = 2000;

function FileTree({ scope, cwd, revision, activePath, reveal }: { scope: string; cwd: string; revision: unknown; activePath: string | null; reveal: number }) {
  const tree = treeOf(scope);
  const [, bump] = useState(0);
  const redraw = () => bump((n) => n + 1);
  const box = useRef<HTMLDivElement>(null);
  const [read, setRead] = useState(() => tree.children.has(""));
  // Why the top could not be listed; it is read again until it can be.
  const [failure, setFailure] = useState<{ text: string } | null>(null);

  const readDir = useCallback(
    (dir: string) =>
      call<DirEntry[]>("list_dir", { cwd, dir }).then(
        (entries) => {
          tree.children.set(dir, entries);
          if (dir === "") {
            setRead(true);
            setFailure(null);
          }
          redraw();
        },
        (e: unknown) => {
          console.info("[files] could not list", dir || "the folder", e);
          if (dir === "") setFailure({ text: errorText(e) });
        },
      ),
    [cwd, tree],
  );

  // The top and every expanded folder again on each revision.
  useEffect(() => {
    void readDir("");
    for (const dir of tree.expanded) void readDir(dir);
  }, [readDir, revision, tree]);

  // A folder that cannot be listed yet (a worktree still being made, a
  // machine coming back) is tried again, so the list shows once it can.
  useEffect(() => {
    if (failure === null) return;
    const again = window.setTimeout(() => void readDir(""), RETRY_MS);
    return () => window.clearTimeout(again);
  }, [failure, readDir]);

  // The open file's folders open and it becomes the cursor row.
  useEffect(() => {
    if (!activePath) return;
    const rel = relativeTo(activePath, cwd);
    if (rel === null || rel === "") return;
    let dir = parentOf(rel);
    const chain: string[] = [];
    while (dir) {
      chain.unshift(dir);
      dir = parentOf(dir);
    }
    for (const d of chain) {
      tree.expanded.add(d);
      if (!tree.children.has(d)) void readDir(d);
    }
    tree.cursor = rel;
    redraw();
  }, [activePath, reveal, cwd, tree, readDir]);

  const rows = visibleRows(tree);
  const toggle = (entry: DirEntry) => {
    if (tree.expanded.has(entry.path)) tree.expanded.delete(entry.path);
    else {
      tree.expanded.add(entry.path);
      if (!tree.children.has(entry.path)) void readDir(entry.path);
    }
    redraw();
  };
  const pick = (entry: DirEntry) => {
    tree.cursor = entry.path;
    if (entry.isDir) toggle(entry);
    else {
      redraw();
      openInSession(scope, resolvePath(entry.path, cwd));
    }
  };
  const latestPick = useRef(pick);
  useEffect(() => {
    latestPick.current = pick;
  });
  const stablePick = useCallback((entry: DirEntry) => latestPick.current(entry), []);
  const focusCursor = () => {
    requestAnimationFrame(() => box.current?.querySelector<HTMLElement>(".file-row[aria-selected='true']")?.focus());
  };
  const onKey = (e: KeyboardEvent) => {
    const at = rows.findIndex((r) => r.entry.path === tree.cursor);
    const row = rows[at];
    const move = (to: number) => {
      const next = rows[Math.max(0, Math.min(rows.length - 1, to))];
      if (!next) return;
      tree.cursor = next.entry.path;
      redraw();
      focusCursor();
    };
    switch (e.key) {
      case "ArrowDown":
        e.preventDefault();
        return move(at + 1);
      case "ArrowUp":
        e.preventDefault();
        return move(at < 0 ? 0 : at - 1);
      case "ArrowRight":
        e.preventDefault();
        if (row?.entry.isDir && !tree.expanded.has(row.entry.path)) return toggle(row.entry);
        return move(at + 1);
      case "ArrowLeft": {
        e.preventDefault();
        if (row?.entry.isDir && tree.expanded.has(row.entry.path)) return toggle(row.entry);
        const parent = row ? parentOf(row.entry.path) : "";
        if (parent) return move(rows.findIndex((r) => r.entry.path === parent));
        return;
      }
    }
  };
  if (!rows.length && failure !== null)
    return (
      <p className="files-empty files-error" role="alert">
        Couldn't read the directory: {failure.text}
      </p>
    );
  if (!rows.length) return <p className="files-empty">{read ? "This directory is empty." : "Reading the directory…"}</p>;
  const cursorShown = rows.some((r) => r.entry.path === tree.cursor) ? tree.cursor : rows[0].entry.path;
  return (
    <div
      ref={box}
      className="file-tree"
      role="tree"
      aria-label="Files"
      onKeyDown={onKey}
      onFocus={(e) => {
        if (e.target === box.current) {
          tree.cursor = cursorShown;
          focusCursor();
        }
      }}
      tabIndex={-1}
    >
      {rows.map((r) => (
        <TreeRow
          key={r.entry.path}
          entry={r.entry}
          depth={r.depth}
          open={tree.expanded.has(r.entry.path)}
          cursor={r.entry.path === cursorShown}
          onPick={stablePick}
        />
      ))}
    </div>
  );
}

interface Match {
  path: string;
  name: string;
  dir: string;
}

export const SEARCH_DEBOUNCE_MS = 60;

function FileSearch({ scope, cwd, focusKey, onEscape }: { scope: string; cwd: string; focusKey: unknown; onEscape: () => void }) {
  const [query, setQuery] = useState("");
  const [matches, setMatches] = useState<Match[] | null>(null);
  const [highlight, setHighlight] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const sent = useRef(0);
  const first = useRef(true);

  useEffect(() => {
    call("warm_file_index", { cwd }).catch((e: unknown) => console.info("[files] could not warm the file index", e));
  }, [cwd]);
  useEffect(() => {
    field.current?.focus();
  }, [focusKey]);
  useEffect(() => {
    const text = query.trim();
    if (!text) {
      setMatches(null);
      first.current = true;
      return;
    }
    const n = ++sent.current;
    const run = () =>
      call<Match[]>("search_files", { cwd, query: text, limit: 25 }).then(
        (found) => {
          if (n !== sent.current) return;
          setMatches(found);
          setHighlight(0);
        },
        (e: unknown) => console.info("[files] search failed", e),
      );
    if (first.current) {
      first.current = false;
      void run();
      return;
    }
    const timer = setTimeout(run, SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [query, cwd]);

  const choose = (m: Match) => {
    setQuery("");
    openInSession(scope, resolvePath(m.path, cwd));
  };
  return (
    <div className="files-search">
      <input
        ref={field}
        type="search"
        placeholder="Search files"
        aria-label="Search files"
        value={query}
        spellCheck={false}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            setQuery("");
            onEscape();
          } else if (e.key === "ArrowDown" && matches?.length) {
            e.preventDefault();
            setHighlight((h) => Math.min(matches.length - 1, h + 1));
          } else if (e.key === "ArrowUp" && matches?.length) {
            e.preventDefault();
            setHighlight((h) => Math.max(0, h - 1));
          } else if (e.key === "Enter" && matches?.[highlight]) {
            e.preventDefault();
            choose(matches[highlight]);
          }
        }}
      />
      {query.trim() !== "" && matches && (
        <div className="files-matches" role="listbox" aria-label="Matching files">
          {matches.length === 0 && <p className="files-empty">No files match.</p>}
          {matches.map((m, i) => (
            <div
              key={m.path}
              role="option"
              aria-selected={i === highlight}
              className="file-match"
              onMouseEnter={() => setHighlight(i)}
              onClick={() => choose(m)}
            >
              <FileIcon name={m.name} />
              <span className="file-name">{m.name}</span>
              <span className="file-dir">{m.dir}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function VideoBody({ path, address }: { path: string; address: string }) {
  const [failure, setFailure] = useState<string | null>(null);
  if (failure) return <p className="files-error">{failure}</p>;
  return (
    <video
      className="files-video"
      src={address}
      controls
      onError={() => {
        call("read_file", { path }).then(
          () => setFailure("This video's format can't be played here."),
          (e: unknown) => setFailure(e instanceof Error ? e.message : String(e)),
        );
      }}
    />
  );
}

// Longer Markdown stays in the code view.
export const MARKDOWN_LIMIT = 1024 * 1024;
const byteLength = (text: string) => new TextEncoder().encode(text).length;
const folderOf = (path: string) => path.slice(0, path.lastIndexOf("/")) || "/";

// A Markdown file as a document of the session's files scope, while it is
// small enough or holds unsaved edits; null leaves it to the code view.
function MarkdownFile({ sessionId, file }: { sessionId: string; file: OpenFile }) {
  const scope = filesScope(sessionId);
  const docScope = useDocScope(scope);
  const doc = docScope.docs.find((d) => d.path === file.path);
  const state = file.state;
  const text = state.kind === "ready" && state.body.kind === "text" ? state.body.text : null;
  const small = useMemo(() => text !== null && byteLength(text) <= MARKDOWN_LIMIT, [text]);
  useEffect(() => {
    if (text === null) return;
    if (small) {
      docs.feed(scope, file.path, text);
      // the docs panel lists the same document
      docs.add(sessionId, file.path);
    } else {
      const held = docs.find(scope, file.path);
      if (held && !unsaved(held)) docs.close(scope, file.path);
    }
  }, [scope, sessionId, file.path, text, small]);
  useEffect(() => {
    if (doc) docs.activate(scope, file.path);
  }, [scope, file.path, doc]);
  if (!doc || (!small && !unsaved(doc))) return null;
  const error = state.kind === "error" ? state.message + (unsaved(doc) ? " Your unsaved edits are kept below." : "") : null;
  const openLink = (path: string, line?: number) => openInSession(sessionId, resolvePath(path, folderOf(file.path)), line ?? null);
  return <DocumentView scope={scope} doc={doc} openLink={openLink} note={error} />;
}

function Viewer({ scope, cwd, file }: { scope: string; cwd: string; file: OpenFile | null }) {
  if (!file) return <p className="files-empty files-pick">Pick a file to read it.</p>;
  if (isMarkdownName(file.path)) {
    const shown = <MarkdownOrCode sessionId={scope} cwd={cwd} file={file} />;
    return shown;
  }
  return <PlainViewer scope={scope} cwd={cwd} file={file} />;
}

function MarkdownOrCode({ sessionId, cwd, file }: { sessionId: string; cwd: string; file: OpenFile }) {
  const doc = MarkdownFile({ sessionId, file });
  return doc ?? <PlainViewer scope={sessionId} cwd={cwd} file={file} />;
}

function PlainViewer({ scope, cwd, file }: { scope: string; cwd: string; file: OpenFile }) {
  const state = file.state;
  if (state.kind === "loading") return <p className="files-empty">Loading…</p>;
  if (state.kind === "error") return <p className="files-error">{state.message}</p>;
  const body = state.body;
  switch (body.kind) {
    case "image":
      return (
        <div className="files-image">
          <img src={body.dataUrl} alt={nameOf(file.path)} />
        </div>
      );
    case "video":
      return <VideoBody path={file.path} address={fileUrl(body.path)} />;
    case "dir":
      if (!body.entries.length) return <p className="files-empty">Empty folder.</p>;
      return (
        <ul className="files-listing">
          {body.entries.map((e) => (
            <li key={e.path} data-ignored={e.ignored || undefined}>
              <button type="button" onClick={() => openInSession(scope, resolvePath(e.path, cwd))}>
                <FileIcon name={e.name} dir={e.isDir} />
                <span>{e.name}</span>
              </button>
            </li>
          ))}
        </ul>
      );
    case "text":
      return <CodeView key={file.path} path={file.path} text={body.text} line={file.line} reveal={file.reveal} />;
  }
}

const LIST_MIN = 180;
const REST_MIN = 360;

export function FilesView({ sessionId, tabPath }: { sessionId: string; tabPath?: string }) {
  const item = useSessions((s) => s.find(sessionId));
  const cwd = item?.cwd ?? "";
  const scope = useScopeFiles(sessionId);
  const [side, setSide] = usePref(PREFS.filesListSide);
  const [storedWidth, setWidth] = usePref(PREFS.filesListWidth);
  const [shown, setShown] = usePref(PREFS.filesListShown);
  const [dragWidth, setDragWidth] = useState<number | null>(null);
  const sheet = useRef<HTMLDivElement>(null);
  const drag = useRef<{ x: number; width: number } | null>(null);
  const [searchFocus, setSearchFocus] = useState(0);

  // A file tab in front makes its file the active one.
  useEffect(() => {
    if (tabPath) openFiles.activate(sessionId, tabPath);
  }, [sessionId, tabPath]);
  // A reopened file tab brings its file back.
  useEffect(() => {
    if (tabPath && !openFiles.get(sessionId).files.some((f) => f.path === tabPath)) openFiles.open(sessionId, tabPath);
  }, [sessionId, tabPath]);
  useEffect(() => setSearchFocus((n) => n + 1), [tabPath]);
  // The machine announces changes of the open files while the view shows.
  const watched = scope.files.map((f) => f.path).join("\n");
  useEffect(() => void watchFiles(sessionId, watched ? watched.split("\n") : []), [sessionId, watched]);
  useEffect(() => () => void watchFiles(sessionId, []), [sessionId]);

  const activePath = tabPath ?? scope.active;
  const file = scope.files.find((f) => f.path === activePath) ?? null;

  // `subtab.prev`/`next`: the neighbouring open file.
  const step = (by: 1 | -1) => {
    const tabs = tabStore.get(sessionId).order;
    const next = steppedFile(scope.files, activePath, by, (path) => tabs.includes(fileTabKey(path)));
    if (next) openFiles.activate(sessionId, next);
  };
  useShortcut("subtab.prev", () => step(-1), { skipInTextField: true });
  useShortcut("subtab.next", () => step(1), { skipInTextField: true });

  const maxWidth = Math.max(LIST_MIN, (sheet.current?.clientWidth ?? 1200) - REST_MIN);
  const width = Math.max(LIST_MIN, Math.min(dragWidth ?? storedWidth, maxWidth));
  const other = side === "left" ? "right" : "left";
  const list = useMemo(
    () =>
      cwd ? (
        <FileTree scope={sessionId} cwd={cwd} revision={item?.modified} activePath={activePath} reveal={file?.reveal ?? 0} />
      ) : (
        <p className="files-empty">Reading the directory…</p>
      ),
    [cwd, sessionId, item?.modified, activePath, file?.reveal],
  );
  const focusTree = () => sheet.current?.querySelector<HTMLElement>(".file-tree")?.focus();
  return (
    <div ref={sheet} className="files-view" data-side={side}>
      <div className="files-controls">
        {shown && <FileSearch scope={sessionId} cwd={cwd} focusKey={searchFocus} onEscape={focusTree} />}
        <button
          type="button"
          className="files-button"
          aria-label={`Move list to the ${other}`}
          title={`Move list to the ${other}`}
          onClick={() => setSide(other)}
        >
          {other === "left" ? "⇤" : "⇥"}
        </button>
        <button type="button" className="files-button" onClick={() => setShown(!shown)}>
          {shown ? "Hide file list" : "Show file list"}
        </button>
      </div>
      <div className="files-body">
        {shown && (
          <div className="files-list" style={{ width, order: side === "left" ? 0 : 2 }}>
            {list}
          </div>
        )}
        {shown && (
          <div
            className="files-handle"
            role="separator"
            aria-orientation="vertical"
            aria-label="Resize the file list"
            tabIndex={0}
            style={{ order: 1 }}
            onPointerDown={(e) => {
              drag.current = { x: e.clientX, width };
              (e.target as HTMLElement).setPointerCapture(e.pointerId);
            }}
            onPointerMove={(e) => {
              if (!drag.current) return;
              const moved = e.clientX - drag.current.x;
              setDragWidth(drag.current.width + (side === "left" ? moved : -moved));
            }}
            onPointerUp={() => {
              if (!drag.current) return;
              drag.current = null;
              if (dragWidth !== null) setWidth(Math.max(LIST_MIN, Math.min(dragWidth, maxWidth)));
              setDragWidth(null);
            }}
          />
        )}
        <div className="files-viewer" style={{ order: side === "left" ? 2 : 0 }}>
          <Viewer scope={sessionId} cwd={cwd} file={file} />
        </div>
      </div>
    </div>
  );
}
