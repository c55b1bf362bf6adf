// One document: Save, the Read/Edit switch, the changed-on-disk banner, and
// the text rendered or in a plain editor.
import { useCallback, useRef, useSyncExternalStore } from "react";
import { Markdown, type FileOpener } from "../markdown/Markdown";
import { useShortcut } from "../shortcuts/hooks";
import { docs } from "./docs";
import { unsaved, type Doc } from "./docStore";
import "./docs.css";

export function useDocScope(scope: string) {
  const get = useCallback(() => docs.get(scope), [scope]);
  return useSyncExternalStore(docs.subscribe, get, get);
}

export function unsavedLabel(doc: Doc): string | null {
  if (!unsaved(doc)) return null;
  return doc.body.kind === "ready" && doc.body.stale ? "Unsaved, and changed on disk" : "Unsaved";
}

// Save and the Read/Edit switch of the active document.
export function DocTools({ scope, doc }: { scope: string; doc: Doc }) {
  const saving = doc.body.kind === "ready" && doc.body.saving;
  return (
    <div className="doc-tools">
      {unsaved(doc) && (
        <button type="button" className="doc-button doc-save" disabled={saving} onClick={() => void docs.save(scope, doc.path)}>
          {saving && <span className="doc-spinner" aria-hidden="true" />}
          Save
        </button>
      )}
      <div className="doc-switch" role="radiogroup" aria-label="Mode">
        {(["view", "edit"] as const).map((mode) => (
          <button
            key={mode}
            type="button"
            role="radio"
            aria-checked={doc.mode === mode}
            className="doc-switch-option"
            onClick={() => docs.setMode(scope, doc.path, mode)}
          >
            {mode === "view" ? "Read" : "Edit"}
          </button>
        ))}
      </div>
    </div>
  );
}

export function DocBanner({ scope, doc }: { scope: string; doc: Doc }) {
  if (doc.body.kind !== "ready") return null;
  if (doc.body.stale)
    return (
      <div className="doc-banner" role="alert">
        <span>This file changed on disk since you opened it.</span>
        {/* A forced save that failed leaves the draft stale: its error still shows. */}
        {doc.body.saveError && <span className="doc-banner-error">{doc.body.saveError}</span>}
        <button type="button" className="doc-button" onClick={() => void docs.discard(scope, doc.path)}>
          Discard my edits
        </button>
        <button type="button" className="doc-button doc-danger" onClick={() => void docs.save(scope, doc.path, true)}>
          Overwrite
        </button>
      </div>
    );
  if (doc.body.saveError)
    return (
      <div className="doc-banner doc-banner-error" role="alert">
        {doc.body.saveError}
      </div>
    );
  return null;
}

// `inFront`: the side panel's Docs view shows this document, and the save
// keys are its wherever they are pressed; elsewhere they save it only from
// its own editor (the same keys elsewhere belong to where they are pressed).
export function DocContent({ scope, doc, openLink, inFront = false }: { scope: string; doc: Doc; openLink?: FileOpener; inFront?: boolean }) {
  const editor = useRef<HTMLTextAreaElement>(null);
  useShortcut(
    "doc.save",
    (event) => {
      if ((inFront || event.target === editor.current) && unsaved(doc)) void docs.save(scope, doc.path);
    },
    { enabled: doc.mode === "edit" && unsaved(doc) },
  );
  const body = doc.body;
  if (body.kind === "loading") return <p className="doc-empty">Reading the file…</p>;
  if (body.kind === "error") return <p className="doc-error">{body.message}</p>;
  if (doc.mode === "edit")
    return (
      <textarea
        ref={editor}
        className="doc-editor"
        aria-label="Document text"
        spellCheck={false}
        value={body.draft}
        onChange={(e) => docs.setDraft(scope, doc.path, e.target.value)}
      />
    );
  return (
    <div className="doc-read">
      <Markdown text={body.draft} linkPaths="written" progressive allowHtml openFile={openLink} baseDir={doc.path.slice(0, doc.path.lastIndexOf("/"))} />
    </div>
  );
}

// A whole document in one pane (the files view's Markdown files).
export function DocumentView({ scope, doc, openLink, note }: { scope: string; doc: Doc; openLink?: FileOpener; note?: string | null }) {
  return (
    <div className="doc-view" data-doc={doc.path}>
      <div className="doc-head">
        <span className="doc-name">{doc.path.split("/").pop()}</span>
        {unsavedLabel(doc) && <span className="doc-dot" role="img" aria-label={unsavedLabel(doc)!} title={unsavedLabel(doc)!} />}
        <div className="doc-spacer" />
        <DocTools scope={scope} doc={doc} />
      </div>
      {note && <p className="doc-error doc-note">{note}</p>}
      <DocBanner scope={scope} doc={doc} />
      <div className="doc-body">
        <DocContent scope={scope} doc={doc} openLink={openLink} />
      </div>
    </div>
  );
}
