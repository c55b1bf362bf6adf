import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it } from "vitest";
import { memoryStorage, setStorage } from "../prefs/storage";
import { AutoMergeHint, HINT_OFF } from "./AutoMergeHint";
import { PREFS, readPref } from "../prefs";
import type { Bot } from "./bots";

const bot = (over: Partial<Bot>): Bot => ({ id: "b", name: "Remy", path: "/bots/remy", ...over });
const draw = (b: Bot) => renderToStaticMarkup(createElement(AutoMergeHint, { bot: b }));

describe("the auto-merge hint", () => {
  afterEach(() => setStorage(null));

  it("offers the switch while the bot's setting is known and off", () => {
    setStorage(memoryStorage());
    const html = draw(bot({ autoMerge: false }));
    expect(html).toContain(HINT_OFF.replace(/'/g, "&#x27;"));
    expect(html).toContain("Don&#x27;t show again");
    expect(html).toContain('role="switch"');
  });

  it("shows nothing when the machine does not know the setting", () => {
    setStorage(memoryStorage());
    expect(draw(bot({ autoMerge: null }))).toBe("");
    expect(draw(bot({}))).toBe("");
  });

  it("reads a nudged-stalls record an older build stored as an empty list", () => {
    setStorage(memoryStorage({ "ulo.nudgedStalls": JSON.stringify({ "a:waiting:1": true }) }));
    expect(readPref(PREFS.nudgedStalls)).toEqual([]);
    setStorage(memoryStorage({ "ulo.nudgedStalls": JSON.stringify(["a:waiting:1"]) }));
    expect(readPref(PREFS.nudgedStalls)).toEqual(["a:waiting:1"]);
  });
});
