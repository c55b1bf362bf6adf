// The frame's shortcuts: sidebar, panel, theme, zoom and the notices.
import { togglePanel } from "../panel/panelState";
import { stepZoom } from "../frame/zoom";
import { PREFS, createStore, prefStore, useStore } from "../prefs";
import { noticeStore, sessionStore } from "../sessions";
import { themeController } from "../theme";
import { useShortcut } from "./hooks";
import { navigation, openMainView } from "../frame/navigation";
import { currentBots } from "../bots";
import { openNewTask } from "../composer/openNewTask";

// Each request opens the sidebar's search with its text selected.
export const searchRequests = createStore<number>(0);

export function FrameShortcuts() {
  useShortcut("session.new", () => openNewTask(sessionStore, currentBots()));
  useShortcut("sidebar.toggle", () => prefStore(PREFS.sidebarCollapsed).set((c) => !c));
  useShortcut("search", () => {
    prefStore(PREFS.sidebarCollapsed).set(false);
    searchRequests.set((n) => n + 1);
  });
  // The panel belongs to the shown session; a main view has its own.
  const mainView = useStore(navigation).mainView;
  useShortcut("panel.toggle", () => sessionStore.selectionStore.selected && togglePanel(sessionStore.selectionStore.selected), { enabled: mainView === null });
  useShortcut("pulls.open", () => openMainView("pulls"), { platformOnly: true });
  useShortcut("issues.open", () => openMainView("issues"));
  useShortcut("panel.side", () => prefStore(PREFS.panelSide).set((s) => (s === "left" ? "right" : "left")));
  useShortcut("theme.next", () => themeController().nextTheme());
  useShortcut("mode.toggle", () => themeController().toggleMode());
  useShortcut("zoom.in", () => stepZoom("in"));
  useShortcut("zoom.out", () => stepZoom("out"));
  useShortcut("zoom.reset", () => stepZoom("reset"));
  useShortcut("notice.take", () => noticeStore.takeNext());
  useShortcut("notice.delete", () => noticeStore.deleteNext());
  return null;
}
