import { describe, expect, it } from "vitest";
import { causeGone } from "./errorCause";

describe("an error line whose cause went away", () => {
  it.each([
    ["could not reach nolm-serve at ws://127.0.0.1:5/ws", { linkReopened: true, folder: false }, true],
    ["could not reach nolm-serve at ws://127.0.0.1:5/ws", { linkReopened: false, folder: true }, false],
    ["connection to nolm-serve closed", { linkReopened: true, folder: false }, true],
    ["Attach a project first.", { linkReopened: false, folder: true }, true],
    ["Attach a project first.", { linkReopened: true, folder: false }, false],
    // another machine out of reach is not this page's link
    ["could not reach 10.0.0.2: timed out", { linkReopened: true, folder: true }, false],
    ["Wait for this turn to finish before switching to Codex.", { linkReopened: true, folder: true }, false],
  ])("%s with %o goes: %s", (error, now, gone) => {
    expect(causeGone(error, now)).toBe(gone);
  });
});
