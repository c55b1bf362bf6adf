// Which machine notices the composer's two slots show: the general slot's
// offline notice, and the pending slot's send failure, cloud start step or
// stopped sandbox, in that order.
import type { LocalServerRecord, ServerRecord } from "../bridge/servers";
import type { CloudStep, SendFailure } from "./cloud";
import { isStopped } from "./texts";

export type GeneralNotice =
  | { kind: "offline"; server: ServerRecord; connecting: boolean }
  // This machine's server is linked but answers nothing (frozen).
  | { kind: "not_answering"; text: string; connecting?: never }
  | null;
export type PendingNotice =
  | { kind: "failure"; failure: SendFailure }
  | { kind: "cloud"; step: Exclude<CloudStep, null> }
  | { kind: "sandbox"; server: ServerRecord; resuming: boolean }
  | null;

export interface NoticeInput {
  // The selected session, or null for the new task.
  sessionId: string | null;
  // The machine the composer sends to; undefined for this machine.
  server: ServerRecord | undefined;
  failure: SendFailure | null;
  step: CloudStep;
  // This machine's server, as the window's link to it sees it.
  local?: LocalServerRecord;
}

export function machineNotices(input: NoticeInput): { general: GeneralNotice; pending: PendingNotice } {
  const { server } = input;
  let pending: PendingNotice = null;
  if (input.failure && input.failure.sessionId === input.sessionId) pending = { kind: "failure", failure: input.failure };
  else if (input.sessionId === null && input.step) pending = { kind: "cloud", step: input.step };
  else if (server && !server.cloud && isStopped(server)) pending = { kind: "sandbox", server, resuming: server.boat?.phase === "resuming" };
  let general: GeneralNotice = null;
  if (server && !server.cloud && server.status !== "connected" && pending?.kind !== "sandbox")
    general = { kind: "offline", server, connecting: Boolean(server.on) && server.status === "connecting" };
  else if (!server && input.local?.status === "connected" && input.local.error) general = { kind: "not_answering", text: input.local.error };
  return { general, pending };
}
