// The side panel's Changes view: what changed since the session's baseline,
// one collapsible row per file with its diff inline.
import { memo, useState } from "react";
import { FileIcon } from "../files/icons";
import { folderOf, nameOf, type ChangedFile, type ChangeSet } from "./changes";
import { Counts, UnreadableNote } from "./Counts";
import { DiffView } from "./DiffView";
import { useFileVersions } from "./hooks";
import "./changes.css";

function OpenFile({ cwd, changes, file }: { cwd: string; changes: ChangeSet; file: ChangedFile }) {
  const { versions, error } = useFileVersions(cwd, changes.base, changes.head, file.path, file.oldPath, true);
  if (error) return <p className="changes-error">{error}</p>;
  if (!versions) return <p className="changes-note">Loading…</p>;
  if (versions.unreadable) return <UnreadableNote reason={versions.unreadable} />;
  return <DiffView sides={{ path: file.path, oldText: versions.oldText, newText: versions.newText }} style="unified" />;
}

const PanelRow = memo(function PanelRow({ cwd, changes, file }: { cwd: string; changes: ChangeSet; file: ChangedFile }) {
  const [open, setOpen] = useState(false);
  const folder = folderOf(file.path);
  return (
    <div className="panel-change" data-path={file.path}>
      <button
        type="button"
        className="panel-change-row"
        aria-expanded={file.binary ? undefined : open}
        disabled={file.binary}
        title={file.path}
        onClick={() => setOpen(!open)}
      >
        <span className="change-marker" aria-hidden="true">
          {file.binary ? "" : open ? "▾" : "▸"}
        </span>
        <FileIcon name={file.path} />
        {folder && <span className="change-folder">{folder}/</span>}
        <span className="change-name">{nameOf(file.path)}</span>
        {file.oldPath && <span className="change-old"> ← {nameOf(file.oldPath)}</span>}
        {file.binary ? <span className="change-binary">binary</span> : <Counts added={file.added} removed={file.removed} />}
      </button>
      {open && !file.binary && <OpenFile cwd={cwd} changes={changes} file={file} />}
    </div>
  );
});

export function ChangesPanel({
  cwd,
  baseline,
  changes,
  error,
  onOpenRepo,
}: {
  cwd: string;
  baseline: string | null;
  changes: ChangeSet | null;
  error: string | null;
  onOpenRepo: () => void;
}) {
  if (!baseline) return <p className="panel-empty">No snapshot for this session. This panel needs a git repository.</p>;
  if (!changes) return error ? <p className="changes-error">{error}</p> : <p className="panel-empty">Reading the working tree…</p>;
  if (!changes.files.length)
    return (
      <div className="panel-changes-empty">
        <p className="panel-empty">No files changed this turn.</p>
        <button type="button" className="panel-link" onClick={onOpenRepo}>
          Open Diff view
        </button>
      </div>
    );
  const n = changes.files.length;
  return (
    <div className="panel-changes">
      <div className="panel-changes-head">
        <span className="panel-changes-title">Latest changes</span>
        <span className="panel-changes-count">{n === 1 ? "1 file" : `${n} files`}</span>
        <Counts added={changes.added} removed={changes.removed} />
      </div>
      {changes.files.map((f) => (
        <PanelRow key={f.path} cwd={cwd} changes={changes} file={f} />
      ))}
    </div>
  );
}
