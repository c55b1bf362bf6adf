// At start, with nothing chosen yet, the first bot opens once the lists it
// needs have answered, unless the user went somewhere meanwhile.
import { composerState } from "../composer/state";
import { navigation } from "../frame/navigation";
import type { SessionStore } from "../store/sessionStore";
import type { BotStore } from "./botStore";
import { machineOf } from "./bots";
import { openBot } from "./open";

export function openFirstBotWhenReady(store: SessionStore, bots: BotStore): () => void {
  let done = false;
  const project = composerState.project;
  const untouched = () => {
    const nav = navigation.get();
    return store.selectionStore.selected === null && nav.mainView === null && !nav.settings.open && composerState.project === project;
  };
  const check = () => {
    if (done) return;
    if (!untouched()) return finish();
    if (!bots.hasLoaded()) return;
    const first = bots.bots()[0];
    if (!first) {
      // Once this machine answered with no bot there is nothing to wait for.
      return finish();
    }
    if (!store.listStore.items.has("local") || !store.listStore.items.has(machineOf(first))) return;
    finish();
    void openBot(store, first);
  };
  const offs = [store.subscribe(check), bots.subscribe(check), navigation.subscribe(check)];
  const finish = () => {
    done = true;
    for (const off of offs) off();
  };
  check();
  return finish;
}
