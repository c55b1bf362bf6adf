import { describe, expect, it } from "vitest";
import { BridgeError, isCancelled, isUnknownCommand } from "./errors";

describe("rejections told apart", () => {
  // The texts as the server writes them (src/dispatch/answer.h, src/servers/registry.h).
  it.each([
    [new BridgeError("unknown command list_bots"), true],
    [new Error("unknown command send_issue_to_bot"), true],
    ["unknown command transcription_status", true],
    [new BridgeError("box: unknown command parent_reports"), true],
    [new BridgeError("list_bots is not available in this build yet."), false],
    [new BridgeError("cancelled"), false],
  ])("%s is a command the server lacks: %s", (error, expected) => {
    expect(isUnknownCommand(error)).toBe(expected);
  });

  it.each([
    [new BridgeError("cancelled"), true],
    ["cancelled", true],
    [new BridgeError("cancelled by the user"), false],
    [new BridgeError("unknown command cancel_add_server"), false],
  ])("%s is a cancel: %s", (error, expected) => {
    expect(isCancelled(error)).toBe(expected);
  });
});
