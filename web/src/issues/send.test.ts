import { describe, expect, it } from "vitest";
import { BridgeError } from "../bridge/errors";
import { sendToBot, type Call } from "./send";

describe("sending an issue to a bot over a scripted bridge", () => {
  const issue = { tracker: "linear" as const, id: "lin-1", identifier: "ENG-1", title: "Loops", url: "https://linear.test/ENG-1" };
  const bot = { id: "b1", name: "Bo" };

  it("calls the bot's server with the issue and the trimmed note", async () => {
    const calls: [string, Record<string, unknown>, string | undefined][] = [];
    const call: Call = async (cmd, args, server) => {
      calls.push([cmd, args, server]);
      return null;
    };
    expect(await sendToBot(call, bot, "box", issue, "  soon ")).toBe("Sent to Bo.");
    expect(await sendToBot(call, bot, "box", issue, "   ")).toBe("Sent to Bo.");
    expect(calls).toEqual([
      ["send_issue_to_bot", { botId: "b1", issue, note: "soon" }, "box"],
      ["send_issue_to_bot", { botId: "b1", issue, note: null }, "box"],
    ]);
  });

  it.each([
    ["unknown command `send_issue_to_bot`", "Update Bo's server to send it issues."],
    ["Bo has no chat yet.", "Bo has no chat yet."],
  ])("a server answering %j shows %j", async (answer, shown) => {
    const call: Call = () => Promise.reject(new BridgeError(answer));
    await expect(sendToBot(call, bot, "box", issue, "")).rejects.toThrow(shown);
  });
});
