// The "Attach project" dialog: a folder already on this machine, typed as a
// path. Its answer is the machine's project list, which the store takes at
// once (the other pages hear "projects_changed").

import { useState } from "react";
import { call, errorText } from "../bridge";
import { machineWord } from "../bridge/servers";
import { LOCAL, type Project } from "../store/types";

export function AttachProjectDialog({ onClose, onAttached }: { onClose: () => void; onAttached: (server: string, projects: Project[]) => void }) {
  const [pathMode, setPathMode] = useState(false);
  const [path, setPath] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const machine = `this ${machineWord(navigator.platform)}`;

  const submit = async () => {
    const typed = path.trim();
    if (busy || !pathMode || typed === "") return;
    setBusy(true);
    setError(null);
    try {
      const projects = await call<Project[]>("add_project", { path: typed }, LOCAL);
      onAttached(LOCAL, Array.isArray(projects) ? projects : []);
      onClose();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div
      className="cmp-dialog-backdrop"
      onClick={onClose}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.stopPropagation();
          onClose();
        }
      }}
    >
      <form
        className="cmp-dialog cmp-attach"
        role="dialog"
        aria-label="Attach project"
        onClick={(e) => e.stopPropagation()}
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <h2>Attach project</h2>
        <p className="cmp-muted">
          Pick a GitHub repository to clone into <code>~/nolm</code>, or a folder already on {machine}.
        </p>
        {pathMode && (
          <label className="cmp-attach-path">
            <span>Folder on {machine}</span>
            <input type="text" placeholder="~/code/project" value={path} onChange={(e) => setPath(e.target.value)} autoFocus spellCheck={false} />
          </label>
        )}
        {error && (
          <p className="cmp-attach-error" role="alert">
            {error}
          </p>
        )}
        <div className="cmp-dialog-buttons">
          <button
            type="button"
            onClick={() => {
              setPathMode(!pathMode);
              setError(null);
            }}
          >
            {pathMode ? "Cancel" : "Enter path"}
          </button>
          <button type="submit" disabled={busy || !pathMode || path.trim() === ""}>
            Attach
          </button>
        </div>
      </form>
    </div>
  );
}
