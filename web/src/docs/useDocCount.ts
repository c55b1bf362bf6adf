import { useCallback, useSyncExternalStore } from "react";
import { docs } from "./docs";

// How many documents the session's docs panel holds.
export function useDocCount(sessionId: string): number {
  const get = useCallback(() => docs.get(sessionId).docs.length, [sessionId]);
  return useSyncExternalStore(docs.subscribe, get, get);
}
