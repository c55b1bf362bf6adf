// The Diff tab: uncommitted work, the branch's commits and the history, each
// a file list beside the diff of the chosen file.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { outsideHosts } from "../frame/addresses";
import { relativeAge } from "../frame/format";
import { useRovingFocus } from "../frame/roving";
import { FileIcon } from "../files/icons";
import { PREFS, usePref } from "../prefs";
import { useShortcut, useShortcutLabel } from "../shortcuts/hooks";
import {
  clickCommit,
  EMPTY_TREE,
  folderOf,
  nameOf,
  NO_CHOICES,
  pickFile,
  pictureAddress,
  type ChangedFile,
  type ChangesTab,
  type ChangeSet,
  type Commit,
} from "./changes";
import { Counts, UnreadableNote } from "./Counts";
import { DiffView } from "./DiffView";
import { useChanges, useCommitPages, useFileVersions, useHeadTree } from "./hooks";
import "./changes.css";

// The space between two blocks of a diff, its rule drawn in the diff's own
// background.
const BLOCK_GAP_PX = 6;

const TABS: { key: ChangesTab; label: string }[] = [
  { key: "uncommitted", label: "Uncommitted" },
  { key: "branch", label: "Branch" },
  { key: "history", label: "History" },
];

// Pictures by e-mail, for every row of the window.
const pictures = new Map<string, Promise<string | null>>();
function usePicture(email: string): string | null {
  const [address, setAddress] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    let p = pictures.get(email);
    if (!p) {
      p = pictureAddress(email, outsideHosts()).catch(() => null);
      pictures.set(email, p);
    }
    void p.then((a) => live && setAddress(a));
    return () => {
      live = false;
    };
  }, [email]);
  return address;
}

export function AuthorPicture({ name, email }: { name: string; email: string }) {
  const address = usePicture(email);
  const [failed, setFailed] = useState<string | null>(null);
  const letter = (name.trim()[0] ?? "?").toUpperCase();
  return (
    <span className="author-picture" aria-hidden="true">
      <span className="author-letter">{letter}</span>
      {address && failed !== address && <img src={address} alt="" width={16} height={16} referrerPolicy="no-referrer" onError={() => setFailed(address)} />}
    </span>
  );
}

export const FileRow = memo(function FileRow({
  file,
  chosen,
  indent,
  onPick,
}: {
  file: ChangedFile;
  chosen: boolean;
  indent?: boolean;
  onPick: (path: string) => void;
}) {
  const folder = folderOf(file.path);
  return (
    <button
      type="button"
      className="change-file"
      data-path={file.path}
      data-indent={indent || undefined}
      aria-current={chosen || undefined}
      title={file.path}
      onClick={() => onPick(file.path)}
    >
      <FileIcon name={file.path} />
      <span className="change-name">{nameOf(file.path)}</span>
      {folder && <span className="change-folder">{folder}</span>}
      {file.oldPath && <span className="change-old">← {nameOf(file.oldPath)}</span>}
      {file.binary ? <span className="change-binary">binary</span> : <Counts added={file.added} removed={file.removed} />}
    </button>
  );
});

function CommitRow({ commit, open, onClick }: { commit: Commit; open: boolean; onClick: () => void }) {
  return (
    <button type="button" className="commit-row" data-sha={commit.sha} aria-expanded={open} onClick={onClick}>
      <span className="commit-subject">{commit.subject}</span>
      <span className="commit-meta">
        <AuthorPicture name={commit.author} email={commit.authorEmail} />
        <span className="commit-author">{commit.author}</span>
        <span>·</span>
        <span className="commit-age">{relativeAge(commit.authoredAt)}</span>
      </span>
    </button>
  );
}

function FileList({
  changes,
  error,
  chosen,
  onPick,
  indent,
}: {
  changes: ChangeSet | null;
  error: string | null;
  chosen: string | null;
  onPick: (p: string) => void;
  indent?: boolean;
}) {
  // However many files, the list is one Tab stop; the arrows walk it.
  const list = useRef<HTMLDivElement>(null);
  useRovingFocus(list, { items: ".change-file", current: ".change-file[aria-current]" });
  if (!changes && error) return <p className="changes-error">{error}</p>;
  if (!changes) return <p className="changes-note">Loading…</p>;
  return (
    <div ref={list} className="change-files" role="list">
      {changes.files.map((f) => (
        <FileRow key={f.path} file={f} chosen={f.path === chosen} indent={indent} onPick={onPick} />
      ))}
    </div>
  );
}

const chosenFile = (changes: ChangeSet | null, path: string | null): ChangedFile | null =>
  changes?.files.find((f) => f.path === path) ?? changes?.files[0] ?? null;

function CommitHeader({ commit }: { commit: Commit }) {
  const body = useRef<HTMLParagraphElement>(null);
  const [long, setLong] = useState(false);
  const [more, setMore] = useState(false);
  useLayoutEffect(() => {
    const el = body.current;
    setMore(false);
    setLong(!!el && el.scrollHeight > el.clientHeight + 1);
  }, [commit.body]);
  return (
    <div className="commit-head">
      <div className="commit-head-line">
        <span className="commit-subject">{commit.subject}</span>
        <code className="commit-sha">{commit.sha.slice(0, 7)}</code>
      </div>
      {commit.body && (
        <>
          <p ref={body} className="commit-body" data-clamped={!more || undefined}>
            {commit.body}
          </p>
          {long && (
            <button type="button" className="changes-link" onClick={() => setMore(!more)}>
              {more ? "Show less" : "Show more"}
            </button>
          )}
        </>
      )}
    </div>
  );
}

function FileDiff({ cwd, changes, file, error }: { cwd: string; changes: ChangeSet | null; file: ChangedFile | null; error: string | null }) {
  const [style, setStyle] = usePref(PREFS.diffStyle);
  const { versions, error: readError } = useFileVersions(
    cwd,
    changes?.base ?? null,
    changes?.head ?? null,
    file?.path ?? null,
    file?.oldPath ?? null,
    !!file && !file.binary,
  );
  if (!file) return null;
  const folder = folderOf(file.path);
  let body: ReactNode;
  if (file.binary) body = <UnreadableNote reason="binary" />;
  else if (error || readError) body = <p className="changes-error">{error || readError}</p>;
  else if (versions?.unreadable) body = <UnreadableNote reason={versions.unreadable} />;
  else if (!versions) body = <p className="changes-note">Loading…</p>;
  else
    body = (
      <DiffView
        className="changes-diff"
        sides={{ path: file.path, oldText: versions.oldText, newText: versions.newText }}
        style={style}
        overflow={style === "split" ? "scroll" : "wrap"}
        fill
        gap={BLOCK_GAP_PX}
      />
    );
  return (
    <div className="file-diff" data-path={file.path}>
      <div className="file-diff-head">
        <FileIcon name={file.path} />
        <span className="change-name">{nameOf(file.path)}</span>
        {folder && <span className="change-folder">{folder}</span>}
        {file.binary ? <span className="change-binary">binary</span> : <Counts added={file.added} removed={file.removed} />}
        <span className="diff-style-switch" role="group" aria-label="Diff style">
          <button type="button" aria-pressed={style === "split"} title="Show the old and new text side by side" onClick={() => setStyle("split")}>
            Split view
          </button>
          <button type="button" aria-pressed={style === "unified"} title="Show the changes in one column" onClick={() => setStyle("unified")}>
            Unified view
          </button>
        </span>
      </div>
      <div className="file-diff-body">{body}</div>
    </div>
  );
}

function CommitFiles({ cwd, commit, chosen, onPick }: { cwd: string; commit: Commit; chosen: string | null; onPick: (p: string) => void }) {
  const { changes, error } = useChanges(cwd, commit.parent ?? EMPTY_TREE, commit.sha, commit.sha, true, false);
  return <FileList changes={changes} error={error} chosen={chosenFile(changes, chosen)?.path ?? null} onPick={onPick} indent />;
}

// The right side for a commit: its header over the chosen file's diff.
function CommitSide({ cwd, commit, chosen }: { cwd: string; commit: Commit; chosen: string | null }) {
  const { changes, error } = useChanges(cwd, commit.parent ?? EMPTY_TREE, commit.sha, commit.sha, true, false);
  const file = chosenFile(changes, chosen);
  return (
    <>
      <CommitHeader commit={commit} />
      {file ? (
        <FileDiff cwd={cwd} changes={changes} file={file} error={null} />
      ) : error ? (
        <p className="changes-error">{error}</p>
      ) : (
        <p className="changes-note">Select a file to see what changed.</p>
      )}
    </>
  );
}

function CommitList({
  pages,
  empty,
  loading,
  isOpen,
  onCommit,
  files,
}: {
  pages: ReturnType<typeof useCommitPages>;
  empty: string;
  // Shown while the first page is read; none shows nothing.
  loading?: string;
  isOpen: (c: Commit) => boolean;
  onCommit: (c: Commit) => void;
  files: (c: Commit) => ReactNode;
}) {
  const list = useRef<HTMLDivElement>(null);
  useRovingFocus(list, { items: ".commit-row" });
  if (!pages.commits) return loading ? <p className="changes-note">{loading}</p> : null;
  if (!pages.commits.length) return pages.error ? <p className="changes-error">{pages.error}</p> : <p className="changes-note">{empty}</p>;
  return (
    <div ref={list} className="commit-list">
      {pages.error && <p className="changes-error">{pages.error}</p>}
      {pages.commits.map((c) => (
        <div key={c.sha} className="commit-item">
          <CommitRow commit={c} open={isOpen(c)} onClick={() => onCommit(c)} />
          {isOpen(c) && files(c)}
        </div>
      ))}
      {pages.more && (
        <button type="button" className="changes-more" disabled={pages.loadingMore} onClick={pages.loadMore}>
          Load more
        </button>
      )}
    </div>
  );
}

export function ChangesView({
  cwd,
  active,
  revision,
  writeRevision,
  busy,
  picker,
}: {
  cwd: string;
  active: boolean;
  revision: string;
  writeRevision: string;
  busy: boolean;
  picker?: ReactNode;
}) {
  const head = useHeadTree(cwd, active, writeRevision);
  const working = useChanges(cwd, head.tree, null, writeRevision, active, busy);
  const branch = useCommitPages("log_branch_commits", cwd, active, revision);
  const [tab, setTab] = useState<ChangesTab | null>(null);
  const history = useCommitPages("log_commits", cwd, active && tab === "history", revision);
  const [choices, setChoices] = useState(NO_CHOICES);
  const { chosen, branchSha, historySha } = choices;
  const keys = useShortcutLabel("subtab.prev", "subtab.next");

  // A new folder starts over.
  const [seenCwd, setSeenCwd] = useState(cwd);
  if (seenCwd !== cwd) {
    setSeenCwd(cwd);
    setTab(null);
    setChoices(NO_CHOICES);
  }

  const uncommittedKnown = !!working.changes || (head.known && !head.tree);
  const uncommittedCount = working.changes?.files.length ?? 0;
  useEffect(() => {
    if (tab || !uncommittedKnown || !branch.commits) return;
    setTab(uncommittedCount === 0 && branch.commits.length > 0 ? "branch" : "uncommitted");
  }, [tab, uncommittedKnown, uncommittedCount, branch.commits]);
  const shown: ChangesTab = tab ?? "uncommitted";

  const step = (by: 1 | -1) => {
    const at = TABS.findIndex((t) => t.key === shown);
    const next = TABS[at + by];
    if (next) setTab(next.key);
  };
  useShortcut("subtab.prev", () => step(-1), { enabled: active, skipInTextField: true });
  useShortcut("subtab.next", () => step(1), { enabled: active, skipInTextField: true });

  const pick = useMemo(() => {
    const make = (t: ChangesTab) => (path: string) => setChoices((c) => pickFile(c, t, path));
    return { uncommitted: make("uncommitted"), branch: make("branch"), history: make("history") };
  }, []);

  if (head.known && !head.tree && !working.changes)
    return (
      <div className="changes-view">
        {picker}
        <p className="changes-note">This session is not in a git repository.</p>
      </div>
    );

  const branchCommit = branch.commits?.find((c) => c.sha === branchSha) ?? branch.commits?.[0] ?? null;
  const historyCommit = history.commits?.find((c) => c.sha === historySha) ?? null;

  let list: ReactNode;
  let side: ReactNode;
  if (shown === "uncommitted") {
    const file = chosenFile(working.changes, chosen.uncommitted);
    list = !working.changes ? (
      working.error ? (
        <p className="changes-error">{working.error}</p>
      ) : (
        <p className="changes-note">Reading the working tree…</p>
      )
    ) : !working.changes.files.length ? (
      <p className="changes-note">No uncommitted changes.</p>
    ) : (
      <FileList changes={working.changes} error={working.error} chosen={file?.path ?? null} onPick={pick.uncommitted} />
    );
    side = file ? (
      <FileDiff cwd={cwd} changes={working.changes} file={file} error={null} />
    ) : (
      <p className="changes-note">Select a file to see what changed.</p>
    );
  } else if (shown === "branch") {
    list = (
      <CommitList
        pages={branch}
        empty="This branch has no commits of its own yet."
        isOpen={(c) => c.sha === branchCommit?.sha}
        onCommit={(c) => setChoices((s) => clickCommit(s, "branch", c.sha))}
        files={(c) => <CommitFiles cwd={cwd} commit={c} chosen={chosen.branch} onPick={pick.branch} />}
      />
    );
    side = branchCommit ? (
      <CommitSide key={branchCommit.sha} cwd={cwd} commit={branchCommit} chosen={chosen.branch} />
    ) : branch.commits ? (
      <p className="changes-note">This branch has no commits of its own yet.</p>
    ) : null;
  } else {
    list = (
      <CommitList
        pages={history}
        empty="No commits yet."
        loading="Reading the history…"
        isOpen={(c) => c.sha === historySha}
        onCommit={(c) => setChoices((s) => clickCommit(s, "history", c.sha))}
        files={(c) => <CommitFiles cwd={cwd} commit={c} chosen={chosen.history} onPick={pick.history} />}
      />
    );
    side = historyCommit ? (
      <CommitSide key={historyCommit.sha} cwd={cwd} commit={historyCommit} chosen={chosen.history} />
    ) : (
      <p className="changes-note">Open a commit to see what it changed.</p>
    );
  }

  return (
    <div className="changes-view" data-tab={shown}>
      {picker}
      <div className="changes-tabs" role="tablist" aria-label="Changes">
        {TABS.map((t) => (
          <button
            key={t.key}
            type="button"
            role="tab"
            data-changes-tab={t.key}
            aria-selected={t.key === shown}
            title={keys ? `${t.label} (${keys})` : t.label}
            onClick={() => setTab(t.key)}
          >
            {t.label}
            {t.key === "uncommitted" && uncommittedCount > 0 && <span className="changes-badge">{uncommittedCount}</span>}
          </button>
        ))}
      </div>
      <div className="changes-body">
        <div className="changes-list">{list}</div>
        <div className="changes-side">{side}</div>
      </div>
    </div>
  );
}
