import { useEffect, useState } from "react";
import { desktopShell } from "../bridge";
import { platform } from "./platform";

// Minimise, maximise and close, drawn by the page since the window has no
// frame of its own (macOS draws its own buttons). The title strip keeps
// 6.75 rem at its trailing end for them on Linux, 8.75 rem on Windows. Whether the window is maximised is read again on every
// resize (and after the button's own toggle, which a window manager may
// answer without one).
export function WindowControls() {
  const flags = platform();
  const shell = flags.mac ? null : desktopShell();
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    if (!shell) return;
    let live = true;
    const read = () =>
      void shell.then((s) =>
        s.isMaximized((m) => {
          if (live) setMaximized(m === true);
        }),
      );
    read();
    window.addEventListener("resize", read);
    return () => {
      live = false;
      window.removeEventListener("resize", read);
    };
  }, [shell]);
  if (!shell) return null;
  const act = (what: "minimize" | "close") => () => void shell.then((s) => s[what]());
  const toggle = () =>
    void shell.then((s) => {
      s.toggleMaximize();
      s.isMaximized((m) => setMaximized(m === true));
    });
  return (
    <div className="window-controls" data-platform={flags.windows ? "windows" : "linux"}>
      <button type="button" className="icon-button" aria-label="Minimize" onClick={act("minimize")}>
        <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
          <line x1="4" y1="8" x2="12" y2="8" stroke="currentColor" />
        </svg>
      </button>
      <button type="button" className="icon-button" aria-label={maximized ? "Restore" : "Maximize"} onClick={toggle}>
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
