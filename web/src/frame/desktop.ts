// The desktop window's own wiring: links to the user's programs, zoom as the
// view's factor, the title strip as the drag region, the theme, the badge,
// urgency and the shown session. Nothing here runs in a browser tab.
import { call, desktopShell } from "../bridge";
import type { QtShellObject } from "../bridge/qt_shell";
import { sessionStore } from "../sessions";
import { setOpener } from "./links";
import { badgeCount, urgencyChange } from "./window_state";

let shell: QtShellObject | null = null;

export function desktopWindow(): QtShellObject | null {
  return shell;
}

// Whether a press at `target` may drag the window: the strip itself, not
// what is on it.
export function dragsWindow(target: Element | null): boolean {
  if (!target?.closest(".title-strip")) return false;
  return !target.closest("button, a, input, textarea, select, [role='tab'], [draggable='true'], .no-drag");
}

export function installDesktopWindow(): void {
  const found = desktopShell();
  if (!found) return;
  void found.then((object) => {
    shell = object;
    setOpener((address) => object.openUrl(address));
    document.addEventListener("mousedown", (event) => {
      if (event.button === 0 && event.detail === 1 && dragsWindow(event.target as Element)) object.startDrag();
    });
    document.addEventListener("dblclick", (event) => {
      if (dragsWindow(event.target as Element)) object.toggleMaximize();
    });
    // The window's resize border round the page takes the page's background.
    const theme = () => object.setTheme(getComputedStyle(document.body).backgroundColor);
    theme();
    new MutationObserver(theme).observe(document.documentElement, { attributes: true, attributeFilter: ["data-mode", "data-theme", "class"] });

    let count = 0;
    let selected: string | null | undefined;
    const sessions = () => {
      const asking = sessionStore.asking();
      const next = badgeCount(
        sessionStore.visibleItems().map((item) => ({
          asking: asking.has(item.sessionId),
          storedStatus: item.status,
          liveStatus: sessionStore.statusOf(item),
        })),
      );
      if (next !== count) {
        object.setBadge(next);
        const urgent = urgencyChange(count, next, document.hasFocus());
        if (urgent !== null) call("set_window_urgent", { urgent }).catch(() => {});
        count = next;
      }
      if (sessionStore.selectionStore.selected !== selected) {
        selected = sessionStore.selectionStore.selected;
        call("set_app_selection", { sessionId: selected }).catch(() => {});
      }
    };
    sessionStore.subscribe(sessions);
    sessions();
  });
}

// The view's own zoom in the window; false in a browser tab.
export function zoomWindow(factor: number): boolean {
  const object = shell;
  if (!object) return false;
  object.setZoom(factor);
  return true;
}
