// The notices stacked at the top left, and the worktree deletion dialog.

import { useRef, useSyncExternalStore } from "react";
import { useModal } from "../frame/modal";

import { noticeStore, useNotices, worktreeDialog } from "../sessions";
import type { Notice } from "../store/notices";
import { useShortcutLabel } from "../shortcuts";
import "./notices.css";

function NoticeCard({ notice, next }: { notice: Notice; next: boolean }) {
  const paused = notice.runningSince === null;
  const takeKeys = useShortcutLabel(notice.kind === "worktree" ? "notice.delete" : "notice.take");
  // The bar restarts from what is left whenever the notice resumes.
  const left = notice.remaining / notice.lifetime;
  return (
    <div
      className="nt-card"
      role="status"
      data-kind={notice.kind}
      onPointerEnter={() => noticeStore.pause(notice.key)}
      onPointerLeave={() => noticeStore.resume(notice.key)}
    >
      <div className="nt-text">
        <div className="nt-line">
          <span className="nt-label">{notice.label}</span>
          {notice.subject && <span className="nt-subject">{notice.subject}</span>}
        </div>
        {notice.detail && <div className="nt-detail">{notice.detail}</div>}
      </div>
      <div className="nt-buttons">
        {notice.kind === "worktree" && notice.state === "open" && (
          <button type="button" onClick={() => noticeStore.remove(notice.key)}>
            Skip
          </button>
        )}
        <button
          type="button"
          className={notice.kind === "worktree" ? "nt-destructive" : undefined}
          disabled={notice.state !== "open"}
          title={next && takeKeys ? takeKeys : undefined}
          onClick={() => noticeStore.take(notice.key)}
        >
          {noticeStore.buttonLabel(notice)}
        </button>
      </div>
      {notice.state === "open" && (
        <div
          key={`${notice.runningSince ?? "p"}`}
          className="nt-bar"
          style={{
            width: `${left * 100}%`,
            animationDuration: `${notice.remaining}ms`,
            animationPlayState: paused ? "paused" : "running",
          }}
        />
      )}
    </div>
  );
}

export function NoticeStack() {
  const notices = useNotices();
  if (notices.length === 0) return null;
  const next = noticeStore.next();
  return (
    <div className="nt-stack" aria-live="polite">
      {notices.map((n) => (
        <NoticeCard key={n.key} notice={n} next={n === next} />
      ))}
    </div>
  );
}

export function WorktreeDialog() {
  const ask = useSyncExternalStore(worktreeDialog.subscribe, worktreeDialog.current);
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer, ask !== null, () => worktreeDialog.answer(false));
  if (!ask) return null;
  const { text } = ask;
  return (
    <div ref={layer} className="nt-backdrop" onPointerDown={(e) => e.target === e.currentTarget && worktreeDialog.answer(false)}>
      <div className="nt-dialog" role="dialog" aria-modal="true" aria-labelledby="nt-dialog-title">
        <h2 id="nt-dialog-title">{text.title}</h2>
        <p>{text.body}</p>
        <div className="nt-dialog-buttons">
          <button type="button" autoFocus onClick={() => worktreeDialog.answer(false)}>
            {text.keep}
          </button>
          <button type="button" className="nt-destructive" onClick={() => worktreeDialog.answer(true)}>
            {text.confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
