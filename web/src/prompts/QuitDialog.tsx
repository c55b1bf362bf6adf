// The quit dialog the native side asks for; while the onboarding or the
// sign-in screen covers the window, a quit goes ahead without asking.
import { useEffect, useRef, useState } from "react";
import { useModal } from "../frame/modal";
import { call, errorText, listen, LOCAL } from "../bridge";
import { createStore, useStore } from "../prefs/store";

// Set while a full-window screen (onboarding, sign-in) covers the window.
export const coveredByScreen = createStore<number>(0);

const confirm = (stopSessions: boolean) => call("confirm_quit", { stopSessions }, LOCAL).catch((err) => console.warn(`[quit] ${errorText(err)}`));

export function QuitDialog() {
  const [open, setOpen] = useState(false);
  const covered = useStore(coveredByScreen);
  const coveredRef = useRef(covered);
  coveredRef.current = covered;
  const quitRef = useRef<HTMLButtonElement>(null);
  const layer = useRef<HTMLDivElement>(null);
  useModal(layer, open);
  useEffect(() => {
    let stop: (() => void) | null = null;
    let live = true;
    void listen("quit_requested", (e) => {
      if (e.server !== LOCAL) return;
      if (coveredRef.current > 0) void confirm(false);
      else setOpen(true);
    }).then((u) => (live ? (stop = u) : u()));
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  useEffect(() => {
    if (open) quitRef.current?.focus();
  }, [open]);
  if (!open) return null;
  const dismiss = () => {
    setOpen(false);
    call("dismiss_quit", {}, LOCAL).catch(() => {});
  };
  const quit = (stopSessions: boolean) => {
    setOpen(false);
    void confirm(stopSessions);
  };
  return (
    <div
      ref={layer}
      className="st-dialog-backdrop"
      onClick={(e) => e.target === e.currentTarget && dismiss()}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          dismiss();
        }
      }}
    >
      <div className="st-dialog" role="alertdialog" aria-modal="true" aria-labelledby="quit-title">
        <h3 id="quit-title">Quit Nolm?</h3>
        <p>Sessions keep running in the background. Quit completely stops them too.</p>
        <div className="st-dialog-buttons">
          <button type="button" className="st-button st-danger" onClick={() => quit(true)}>
            Quit completely
          </button>
          <button type="button" className="st-button" onClick={dismiss}>
            Cancel
          </button>
          <button ref={quitRef} type="button" className="st-button st-primary" onClick={() => quit(false)}>
            Quit
          </button>
        </div>
      </div>
    </div>
  );
}
