import { useSyncExternalStore } from "react";
import { initialTabs, tabStore, type TabState } from "./tabs";

const NONE = initialTabs();

export function useTabs(sessionId: string | null): TabState {
  return useSyncExternalStore(tabStore.subscribe, () => (sessionId ? tabStore.get(sessionId) : NONE));
}
