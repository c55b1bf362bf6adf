// The composer's attachments as it shows them: a chip per file (its preview
// opens the viewer), files dropped on the box or pasted into the field, and
// the files' chooser.

import { useEffect, useRef, useState, type ClipboardEvent, type DragEvent } from "react";
import { errorText, isBrowserMode, listen, LOCAL } from "../bridge";
import { openViewer } from "../viewer/viewer";
import { attachFiles, chooseFiles, droppedAttachments, pastedAttachments, pickAttachments, WINDOW_DROP } from "./attach";
import { composerState, type Attachment } from "./state";

function Chip({ file, onRemove, onView }: { file: Attachment; onRemove: () => void; onView: () => void }) {
  return (
    <span className="cmp-chip-file" data-error={file.error ? "" : undefined} title={file.error ?? file.name}>
      {file.preview ? (
        <button type="button" className="cmp-chip-thumb" aria-label={`View ${file.name}`} onClick={onView}>
          <img src={file.preview} alt="" className="cmp-chip-preview" />
        </button>
      ) : (
        <span className="cmp-chip-icon" aria-hidden="true">
          ▤
        </span>
      )}
      <span className="cmp-chip-name">{file.name}</span>
      {file.uploading !== undefined && <span className="cmp-chip-progress">{file.uploading}%</span>}
      {file.error && <span className="cmp-chip-error">{file.error}</span>}
      <button type="button" className="cmp-chip-remove" aria-label={`Remove ${file.name}`} onClick={onRemove}>
        ×
      </button>
    </span>
  );
}

// The chips of one target (by its key); nothing while it has no files.
export function AttachmentChips({ targetKey, files }: { targetKey: string; files: Attachment[] }) {
  if (files.length === 0) return null;
  return (
    <div className="cmp-chips">
      {files.map((f) => (
        <Chip
          key={f.path}
          file={f}
          onView={() => openViewer({ path: f.path, url: f.preview ?? null, name: f.name })}
          onRemove={() =>
            composerState.setFiles(
              targetKey,
              composerState.files(targetKey).filter((g) => g.path !== f.path),
            )
          }
        />
      ))}
    </div>
  );
}

// Files dragged over the composer (`root` is its element): whether they are
// over it now, and the handlers that attach them to the target of
// `targetKey` when dropped. In the window the dropped files' paths come from
// the window apart from the page's own drop event, and the composer they
// fell on attaches them.
export function useFileDrop(targetKey: string) {
  const [dragging, setDragging] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (isBrowserMode()) return;
    let stop: (() => void) | undefined;
    let live = true;
    void listen(WINDOW_DROP, (e) => {
      const box = root.current?.getBoundingClientRect();
      if (e.server !== LOCAL || !box) return;
      void droppedAttachments(e.payload, box).then((chips) => chips.length && composerState.addFiles(targetKey, chips));
    }).then((u) => (live ? (stop = u) : u()));
    return () => {
      live = false;
      stop?.();
    };
  }, [targetKey]);
  const handlers = {
    onDragOver: (e: DragEvent) => {
      if (e.dataTransfer.types.includes("Files")) {
        e.preventDefault();
        setDragging(true);
      }
    },
    onDragLeave: () => setDragging(false),
    onDrop: (e: DragEvent) => {
      if (!e.dataTransfer.files.length) return;
      e.preventDefault();
      setDragging(false);
      if (isBrowserMode()) void attachFiles(targetKey, [...e.dataTransfer.files]);
    },
  };
  return { dragging, handlers, root };
}

// The files' chooser, its choice attached to the target of `targetKey`.
export async function chooseAttachments(targetKey: string): Promise<void> {
  if (!isBrowserMode()) {
    try {
      composerState.addFiles(targetKey, await pickAttachments());
    } catch (err) {
      console.warn(`[attach] ${errorText(err)}`);
    }
    return;
  }
  const chosen = await chooseFiles();
  if (chosen.length) await attachFiles(targetKey, chosen);
}

// A paste into the field of the target of `targetKey`.
export function pasteIntoField(e: ClipboardEvent<HTMLTextAreaElement>, targetKey: string) {
  const pasted = e.clipboardData.getData("text");
  const files = e.clipboardData.files;
  if (isBrowserMode()) {
    // The browser hands no clipboard files to the server: a paste
    // inserts the clipboard's text.
    if (files.length && !pasted) e.preventDefault();
    return;
  }
  // The desktop reads the clipboard first: copied files or a
  // picture become attachments, else the text goes in.
  const f = e.currentTarget;
  const [from, to] = [f.selectionStart, f.selectionEnd];
  e.preventDefault();
  void pastedAttachments().then((chips) => {
    if (chips.length) return composerState.addFiles(targetKey, chips);
    if (!pasted) return;
    f.setRangeText(pasted, from, to, "end");
    f.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
