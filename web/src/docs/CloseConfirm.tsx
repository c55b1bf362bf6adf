// "Close without saving?", for document tabs and Markdown file tabs alike.
import { useEffect, useRef } from "react";
import { useModal } from "../frame/modal";
import { useStore } from "../prefs/store";
import { closeQuestion } from "./docs";
import "./confirm.css";

export function CloseConfirm() {
  const question = useStore(closeQuestion);
  const keep = useRef<HTMLButtonElement>(null);
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer, question !== null);
  useEffect(() => {
    if (question) keep.current?.focus();
  }, [question]);
  if (!question) return null;
  return (
    <div ref={layer} className="confirm-backdrop" onClick={() => question.answer(false)}>
      <div
        className="confirm-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="close-confirm-title"
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            question.answer(false);
          }
        }}
      >
        <h2 id="close-confirm-title">Close without saving?</h2>
        <p>{question.name} has unsaved edits. Closing it here discards them. The file on disk is untouched.</p>
        <div className="confirm-buttons">
          <button ref={keep} type="button" onClick={() => question.answer(false)}>
            Keep editing
          </button>
          <button type="button" className="confirm-danger" onClick={() => question.answer(true)}>
            Discard edits
          </button>
        </div>
      </div>
    </div>
  );
}
