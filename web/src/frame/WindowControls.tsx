import { desktopShell } from "../bridge";

// Minimise, maximise and close, drawn by the page since the window has no
// frame of its own.
export function WindowControls() {
  const shell = desktopShell();
  if (!shell) return null;
  const act = (what: "minimize" | "toggleMaximize" | "close") => () => void shell.then((s) => s[what]());
  return (
    <div className="window-controls">
      <button type="button" className="icon-button" aria-label="Minimize" onClick={act("minimize")}>
        <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
          <line x1="4" y1="8" x2="12" y2="8" stroke="currentColor" />
        </svg>
      </button>
      <button type="button" className="icon-button" aria-label="Maximize" onClick={act("toggleMaximize")}>
        <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
          <rect x="4.5" y="4.5" width="7" height="7" fill="none" stroke="currentColor" />
        </svg>
      </button>
      <button type="button" className="icon-button" aria-label="Close" onClick={act("close")}>
        <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
          <path d="M4.5 4.5l7 7M11.5 4.5l-7 7" stroke="currentColor" />
        </svg>
      </button>
    </div>
  );
}
