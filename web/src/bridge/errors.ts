// A rejected call carries the command's error text; views show it or, for
// "cancelled", nothing: the bridge's own for a call given up here, the
// desktop's for a call or an add cancelled there (kCancelled in
// src/server_registry/registry.h).
export const CANCELLED = "cancelled";

// What a server answers for a command it lacks, "unknown command {name}"
// (kUnknownCommand in src/dispatch/answer.h), here or relayed by another.
export const UNKNOWN_COMMAND = "unknown command";

// A call lost with the link to the machine it went to: "lost the connection
// to {name}" (lost_text in src/server_registry/registry.cpp) or "{name} is not
// connected" (src/server_registry/link.cpp, src/server_registry/forwards.cpp).
export const LOST_CONNECTION = "lost the connection to ";
export const NOT_CONNECTED = " is not connected";

// The stand-in of an owner missing from this build, "{what} not available
// in this build yet." (not_available in src/dispatch/stand_ins.h).
export const NOT_AVAILABLE = " not available in this build";

// A machine that could not be reached, "could not reach {address}: {cause}"
// (src/machines/machine_link.cpp, src/headless_server/relay.cpp), "Could not reach
// {label}: {line}" (src/ssh/host_keys.cpp) and boat's "Could not reach boat: ".
export const COULD_NOT_REACH = "could not reach ";

export class BridgeError extends Error {
  // The error value as the other side sent it.
  readonly value: unknown;
  constructor(value: unknown) {
    super(typeof value === "string" ? value : JSON.stringify(value));
    this.name = "BridgeError";
    this.value = value;
  }
}

// The error value a rejected call carries (a classified failure's object),
// or its JSON text when a shell passed it on as one.
export function errorValue(error: unknown): unknown {
  let given = error instanceof BridgeError ? error.value : error;
  if (given instanceof Error) given = given.message;
  else if (given && typeof given === "object" && "data" in given) given = (given as { data: unknown }).data;
  if (typeof given !== "string" || !given.startsWith("{")) return given;
  try {
    return JSON.parse(given);
  } catch {
    return given;
  }
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return JSON.stringify(error);
}

export function isCancelled(error: unknown): boolean {
  return errorText(error) === CANCELLED;
}

// An older server that lacks a command: views degrade instead of failing.
// Every view asks this, never the text itself.
export function isUnknownCommand(error: unknown): boolean {
  return errorText(error).includes(UNKNOWN_COMMAND);
}

// These errors come as texts only, in answers other servers and the desktop
// also give: the page tells them apart here, and nowhere else.
export function isLostConnection(error: unknown): boolean {
  const text = errorText(error);
  return text.startsWith(LOST_CONNECTION) || text.endsWith(NOT_CONNECTED);
}

// The browser mode's own link to its server failed (src/bridge/serve_link.ts):
// nothing was asked of the server, so a read's answer is still unknown.
export const LINK_UNREACHABLE = "could not reach nolm-serve at ";
export const LINK_REFUSED = "nolm-serve refused: ";
export const LINK_CLOSED = "connection to nolm-serve closed";

export function isLinkFailure(error: unknown): boolean {
  const text = errorText(error);
  return isLostConnection(error) || text.startsWith(LINK_UNREACHABLE) || text.startsWith(LINK_REFUSED) || text === LINK_CLOSED;
}

export function isNotAvailable(error: unknown): boolean {
  return errorText(error).includes(NOT_AVAILABLE);
}

export function isUnreachable(error: unknown): boolean {
  return errorText(error).toLowerCase().startsWith(COULD_NOT_REACH);
}
