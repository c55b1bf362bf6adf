// The side panel's Docs view: a tab per open document of the session, the
// active one's tools, banner and text.
import { useEffect } from "react";
import { FileIcon } from "../files/icons";
import { openInSession, resolvePath, watchFiles } from "../files/session";
import { useShortcut, useShortcutLabel } from "../shortcuts/hooks";
import { closeDoc, docs } from "./docs";
import { DocBanner, DocContent, DocTools, unsavedLabel, useDocScope } from "./DocumentView";
import { showDocsView } from "./front";

const nameOf = (path: string) => path.split("/").pop() ?? path;
const folderOf = (path: string) => path.slice(0, path.lastIndexOf("/")) || "/";

// Where a link in a document leads: beside the document, "." and ".." folded,
// so that one file never opens as two documents.
export function linkTarget(path: string, docPath: string): string {
  return path.startsWith("~/") ? path : resolvePath(path, folderOf(docPath));
}

// The panel's documents are watched under "docs", one call at a time and
// per machine, like the files view's.
const watch = (paths: string[]) => void watchFiles("docs", paths);

export function DocsPanel({ sessionId }: { sessionId: string }) {
  const scope = useDocScope(sessionId);
  const active = scope.docs.find((d) => d.path === scope.active) ?? scope.docs[0] ?? null;
  const keys = useShortcutLabel("subtab.prev", "subtab.next");
  const paths = scope.docs.map((d) => d.path).join("\n");
  useEffect(() => {
    watch(paths ? paths.split("\n") : []);
  }, [paths]);
  useEffect(() => () => watch([]), []);
  useEffect(() => showDocsView(sessionId), [sessionId]);
  // With no watcher yet, the panel reads its documents again when it opens.
  useEffect(() => {
    for (const d of docs.get(sessionId).docs) void docs.reload(sessionId, d.path);
  }, [sessionId]);
  const switching = !!active && active.mode === "view" && scope.docs.length > 1;
  const step = (by: 1 | -1) => {
    const at = scope.docs.findIndex((d) => d.path === active?.path);
    const next = scope.docs[(((at + by) % scope.docs.length) + scope.docs.length) % scope.docs.length];
    if (next) docs.activate(sessionId, next.path);
  };
  useShortcut("subtab.prev", () => step(-1), { enabled: switching, skipInTextField: true });
  useShortcut("subtab.next", () => step(1), { enabled: switching, skipInTextField: true });
  if (!active) return <p className="panel-empty">No documents open.</p>;
  const openLink = (path: string, line?: number) => {
    const target = linkTarget(path, active.path);
    if (/\.(md|markdown)$/i.test(target)) docs.open(sessionId, target);
    else openInSession(sessionId, target, line ?? null);
  };
  return (
    <div className="docs-panel">
      <div className="doc-tabs-row">
        <div className="doc-tabs" role="tablist" aria-label="Documents" title={switching && keys ? keys : undefined}>
          {scope.docs.map((d) => {
            const label = unsavedLabel(d);
            const name = nameOf(d.path);
            return (
              <div key={d.path} role="tab" aria-selected={d === active} className="doc-tab" data-doc={d.path} onClick={() => docs.activate(sessionId, d.path)}>
                <FileIcon name={name} />
                <span className="doc-tab-name">{name}</span>
                {label && <span className="doc-dot" role="img" aria-label={label} title={label} />}
                <button
                  type="button"
                  className="doc-tab-close"
                  aria-label={`Close ${name}`}
                  disabled={d.body.kind === "ready" && d.body.saving}
                  onClick={(e) => {
                    e.stopPropagation();
                    void closeDoc(sessionId, d.path);
                  }}
                >
                  ×
                </button>
              </div>
            );
          })}
        </div>
        <DocTools scope={sessionId} doc={active} />
      </div>
      <DocBanner scope={sessionId} doc={active} />
      <div className="doc-body">
        <DocContent scope={sessionId} doc={active} openLink={openLink} inFront />
      </div>
    </div>
  );
}
