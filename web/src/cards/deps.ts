// The page's card dependencies: the bridge and the session store.
import { call } from "../bridge";
import { sessionStore } from "../sessions";
import { createStore } from "../prefs/store";
import type { CardDeps } from "./actions";

export const pageCardDeps: CardDeps = {
  call: (cmd, args = {}, opts) => call(cmd, args, opts?.server, opts?.signal),
  serverOf: (id) => sessionStore.serverOf(id),
  reportError: (err, id) => sessionStore.reportError(err, id),
  closeAsk: (id, requestId) => sessionStore.closeAsk(id, requestId),
};

// The plan a plan request carried, per session (the plan view reads it).
export const currentPlans = createStore<Record<string, string>>({});
