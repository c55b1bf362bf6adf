import "./frame/engine";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { call, listen } from "./bridge";
import { startServerStores } from "./bridge/servers";
import { startMachineCare } from "./machines/window";
import { App } from "./frame/App";
import { NoWayIn } from "./frame/NoWayIn";
import { currentPageMode, reachesNoServer } from "./bridge/page_mode";
import { qtShellObject } from "./bridge/qt_shell";
import { Gate } from "./account/Gate";
import { warmConfetti } from "./frame/confetti";
import { installDesktopWindow } from "./frame/desktop";
import { ErrorBoundary } from "./frame/ErrorBoundary";
import { installFileOpener } from "./files/session";
import { installDocs } from "./docs/docs";
import { installEscapeHandler } from "./frame/escape";
import { installMarkdownCopy } from "./markdown/copy";
import { subscribeWindowFocus } from "./frame/focus";
import { preloadSounds, prepareTick } from "./frame/sounds";
import { applyZoom, zoomStore } from "./frame/zoom";
import { themeController } from "./theme";
import { applyDevazeSettings } from "./prompts/devaze";
import { startUpdates } from "./prompts/updates";
import { startAgentUpdates } from "./agents/updates";
import { loadAnalyticsIdentity } from "./analytics/identity";
import { PREFS, storageIsEmpty, writePref } from "./prefs";
import { version } from "../package.json";
import "./frame/fonts";
import "./frame/frame.css";

function start(): void {
  // A fresh profile has seen the notes of the version it starts with.
  if (storageIsEmpty()) writePref(PREFS.changelogSeen, version);

  // Start-up, in order: active days on focus, the analytics identity, the
  // agents' update checks, the overlay, the Markdown copy handler, the
  // stored zoom, the Escape handler, then the root (the zoom keys are
  // shortcuts of the frame).
  subscribeWindowFocus((focused) => {
    if (focused) call("track_active_day").catch(() => {});
  });
  void loadAnalyticsIdentity();
  // The agents' update checks, the overlay's settings (sent once at start)
  // and the app's own update checks.
  startAgentUpdates();
  void applyDevazeSettings();
  startUpdates();
  installDesktopWindow();
  installMarkdownCopy();
  applyZoom(zoomStore.get());
  installEscapeHandler();
  themeController().get();
  preloadSounds();
  prepareTick();
  warmConfetti();
  void startServerStores(call, listen);
  startMachineCare();
  installFileOpener();
  installDocs();

  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <ErrorBoundary>
        <Gate>
          <App />
        </Gate>
      </ErrorBoundary>
    </StrictMode>,
  );
}

// A tab that never had the token reaches no server: it says how to get in.
if (reachesNoServer(currentPageMode(), qtShellObject() !== null)) {
  themeController().get();
  createRoot(document.getElementById("root")!).render(<NoWayIn />);
} else {
  start();
}
