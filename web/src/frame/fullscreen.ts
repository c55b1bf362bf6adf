// Whether the window is fullscreen; without the desktop shell, from the
// display-mode media query.
import { createStore } from "../prefs/store";

const query = typeof matchMedia === "undefined" ? null : matchMedia("(display-mode: fullscreen)");
export const fullscreenStore = createStore<boolean>(() => query?.matches ?? false);
query?.addEventListener("change", () => fullscreenStore.set(query.matches));
