import { describe, expect, it } from "vitest";
import { BridgeError, isCancelled, isLostConnection, isNotAvailable, isUnknownCommand, isUnreachable } from "./errors";

describe("rejections told apart", () => {
  // The texts as the server writes them (src/dispatch/answer.h, src/server_registry/registry.h).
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

  // As src/server_registry/registry.cpp and src/server_registry/link.cpp word a call lost with its link.
  it.each([
    [new BridgeError("lost the connection to box"), true],
    [new Error("box is not connected"), true],
    ["lost the connection to the server", true],
    [new BridgeError("box is not connected yet"), false],
    [new BridgeError("the sync lost the connection to box"), false],
    [new BridgeError("unknown command list_projects"), false],
  ])("%s is a call lost with its link: %s", (error, expected) => {
    expect(isLostConnection(error)).toBe(expected);
  });

  // The stand-in's words, from src/dispatch/stand_ins.h.
  it.each([
    [new BridgeError("watching files is not available in this build yet."), true],
    ["the files view not available in this build yet.", true],
    [new BridgeError("could not watch /a: no such file"), false],
    [new BridgeError("could not watch /mnt/a: the volume is not available"), false],
  ])("%s is an owner missing from this build: %s", (error, expected) => {
    expect(isNotAvailable(error)).toBe(expected);
  });

  // The machine link's and relay's words, and ssh's and boat's capitalised ones.
  it.each([
    ["could not reach wss://box:7317: connection refused", true],
    ["Could not reach box: ssh exited", true],
    ["Could not reach boat: its address must use https", true],
    ["the server refused: bad token", false],
    ["box did not answer in time", false],
  ])("%s is a machine not reached: %s", (error, expected) => {
    expect(isUnreachable(error)).toBe(expected);
  });
});
