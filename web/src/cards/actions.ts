// The commands that carry a card's answer, sent to the session's machine.
import { errorText } from "../bridge";
import type { Bridge } from "../store/types";
import { withoutSecret } from "./asks";

export interface CardDeps {
  call: Bridge["call"];
  serverOf: (sessionId: string) => string;
  // The error line (the composer's); cancelled calls never reach it.
  reportError: (err: unknown, sessionId: string) => void;
  // The machine has no agent left to answer the ask: its card goes.
  closeAsk: (sessionId: string, requestId: string) => void;
}

export const ASK_CLOSED = "This request was closed: its agent is no longer running.";

// A failed answer; the machine's "no running session {id}" means the ask
// is gone for good, which the error line says in words, not by the id.
function answerFailed(deps: CardDeps, err: unknown, sessionId: string, requestId: string) {
  if (errorText(err) !== `no running session ${sessionId}`) return deps.reportError(err, sessionId);
  deps.closeAsk(sessionId, requestId);
  deps.reportError(new Error(ASK_CLOSED), sessionId);
}

export async function respondPermission(deps: CardDeps, sessionId: string, requestId: string, optionId: string): Promise<boolean> {
  try {
    await deps.call("respond_permission", { sessionId, requestId, optionId }, { server: deps.serverOf(sessionId) });
    return true;
  } catch (err) {
    answerFailed(deps, err, sessionId, requestId);
    return false;
  }
}

export async function answerQuestions(deps: CardDeps, sessionId: string, requestId: string, answers: Record<string, string>): Promise<boolean> {
  try {
    await deps.call("answer_questions", { sessionId, requestId, answers }, { server: deps.serverOf(sessionId) });
    return true;
  } catch (err) {
    answerFailed(deps, err, sessionId, requestId);
    return false;
  }
}

// The failure text for the card itself, never holding the value; nothing is
// logged here.
export async function answerSecret(deps: CardDeps, args: Record<string, unknown>): Promise<string | null> {
  const sessionId = String(args.sessionId);
  try {
    await deps.call("answer_secret_request", args, { server: deps.serverOf(sessionId) });
    return null;
  } catch (err) {
    const value = typeof args.value === "string" ? args.value : "";
    return withoutSecret(errorText(err), value);
  }
}
