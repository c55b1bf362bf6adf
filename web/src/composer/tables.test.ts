import { describe, expect, it } from "vitest";
import {
  choiceKeysLive,
  enabledHarnesses,
  fastSent,
  fxProvider,
  lockedMidTurn,
  nextEffort,
  nextHarness,
  nextModel,
  offeredModes,
  pickerModels,
  providerGroups,
  resolveEffort,
  resolveModel,
  seededChoice,
  sentEffort,
  sentPermissionMode,
  updateShortlist,
  type ModelRecord,
} from "./tables";

describe("permission modes", () => {
  it("offers each agent its modes in the picker's order", () => {
    expect(offeredModes("claude_code").map((m) => m.label)).toEqual(["Bypass permissions", "Ask every time", "Plan", "Auto"]);
    expect(offeredModes("codex").map((m) => m.id)).toEqual(["bypassPermissions", "manual", "auto"]);
    expect(offeredModes("grok").map((m) => m.id)).toEqual(["bypassPermissions", "manual", "auto"]);
    expect(offeredModes("opencode").map((m) => m.id)).toEqual(["bypassPermissions", "manual", "plan", "auto"]);
    expect(offeredModes("pi")).toEqual([]);
  });

  it.each([
    // harness, stored, new session, sent
    ["grok", "plan", false, "manual"],
    ["codex", "plan", false, "manual"],
    ["codex", "dontAsk", false, "auto"],
    ["fx", "plan", true, "manual"],
    ["fx", "acceptEdits", false, "auto"],
    ["opencode", "dontAsk", false, "auto"],
    ["opencode", "plan", false, "plan"],
    ["claude_code", "plan", false, "plan"],
    ["claude_code", "bypassPermissions", false, "bypassPermissions"],
    // A quieter mode never goes out as the loudest one.
    ["claude_code", "acceptEdits", false, "manual"],
    ["claude_code", "dontAsk", true, "manual"],
    ["grok", "acceptEdits", false, "manual"],
    ["grok", "dontAsk", false, "manual"],
    ["grok", "bypassPermissions", false, "bypassPermissions"],
    // pi offers no modes: plan kept for a new session, else the loud default.
    ["pi", "plan", true, "plan"],
    ["pi", "plan", false, "bypassPermissions"],
    ["pi", "auto", true, "bypassPermissions"],
  ])("%s with a stored %s (new %s) goes out as %s", (harness, stored, fresh, sent) => {
    expect(sentPermissionMode(harness, stored, fresh)).toBe(sent);
  });
});

const sonnet: ModelRecord = { id: "sonnet", label: "Sonnet", efforts: ["low", "medium", "high"], defaultEffort: "medium", supportsFast: false };
const opus: ModelRecord = { id: "opus", label: "Opus", efforts: ["low", "high", "max"], supportsFast: true };
const haiku: ModelRecord = { id: "haiku", label: "Haiku", efforts: [], secondary: true };

describe("efforts", () => {
  it.each([
    [sonnet, "high", "high"],
    [sonnet, "max", "medium"], // not supported: the default
    [opus, "medium", "high"], // no default: high
    [{ ...opus, efforts: ["low", "max"] }, "medium", "max"], // neither: the last
    [haiku, "high", null],
    [undefined, "high", null],
  ] as const)("model %# with %s resolves to %s", (model, chosen, want) => {
    expect(resolveEffort(model as ModelRecord | undefined, chosen)).toBe(want);
  });

  it("sends the remembered effort of a model the list does not hold", () => {
    expect(sentEffort([sonnet], "gone", null, { gone: "xhigh" })).toBe("xhigh");
    expect(sentEffort([sonnet], "sonnet", null, { sonnet: "low" })).toBe("medium");
  });

  it("steps efforts without low, wrapping", () => {
    expect(nextEffort(opus, "high")).toBe("max");
    expect(nextEffort(opus, "max")).toBe("high");
    expect(nextEffort(opus, "low")).toBe("high");
    expect(nextEffort(haiku, null)).toBe(null);
  });
});

describe("fast mode and controls mid-turn", () => {
  it("sends fast only when the model offers it", () => {
    expect(fastSent("claude_code", opus, true)).toBe(true);
    expect(fastSent("claude_code", sonnet, true)).toBe(false);
    expect(fastSent("fx", { id: "x", label: "x" }, true)).toBe(true); // fx: unless the model says no
    expect(fastSent("pi", { ...opus }, true)).toBe(false);
    expect(fastSent("opencode", { ...opus }, true)).toBe(false);
    expect(fastSent("claude_code", opus, false)).toBe(false);
  });

  it("locks codex's model while a turn runs, not Claude Code's", () => {
    expect(lockedMidTurn("codex", "model", true)).toBe("Model can't be changed mid-turn");
    expect(lockedMidTurn("claude_code", "model", true)).toBe(null);
    expect(lockedMidTurn("claude_code", "effort", true)).toBe("Can't change mid-turn");
    expect(lockedMidTurn("opencode", "permission", true)).toBe("Permission can't be changed mid-turn");
    expect(lockedMidTurn("codex", "model", false)).toBe(null);
    // fx's provider stays while anything streams, though its model may change.
    expect(lockedMidTurn("fx", "provider", true)).toBe("Provider can't be changed mid-stream");
    expect(lockedMidTurn("fx", "model", true)).toBe(null);
    expect(lockedMidTurn("fx", "provider", false)).toBe(null);
  });
});

describe("models", () => {
  it("resolves the remembered, the default, then the first model", () => {
    expect(resolveModel("claude_code", "sonnet", [opus, sonnet])).toBe("sonnet");
    expect(resolveModel("claude_code", "gone", [sonnet, opus])).toBe("opus");
    expect(resolveModel("claude_code", undefined, [sonnet])).toBe("sonnet");
    expect(resolveModel("pi", undefined, [])).toBe("");
    expect(
      resolveModel(
        "fx",
        undefined,
        [
          { id: "a", label: "a", provider: "gateway" },
          { id: "b", label: "b", provider: "codex" },
        ],
        "codex",
      ),
    ).toBe("b");
  });

  it("seeds a list seen for the first time and adds models offered later", () => {
    let s = updateShortlist("claude_code", null, [opus, sonnet, haiku], { starred: {}, offered: {}, seeded: [] });
    expect(s.starred.claude_code).toEqual(["opus", "sonnet"]);
    const again = updateShortlist("claude_code", null, [opus, sonnet, haiku], s);
    expect(again).toBe(s);
    // The user took sonnet off; a new model appears and is added, sonnet stays off.
    s = { ...s, starred: { claude_code: ["opus"] } };
    s = updateShortlist("claude_code", null, [opus, sonnet, haiku, { id: "new", label: "New", secondary: true }], s);
    expect(s.starred.claude_code).toEqual(["opus", "new"]);
    expect(updateShortlist("pi", null, [opus], { starred: {}, offered: {}, seeded: [] }).starred.pi).toEqual([]);
    const fx = updateShortlist(
      "fx",
      "gateway",
      [
        { id: "openai/gpt-5.6-sol", label: "x" },
        { id: "grok-4.6", label: "y" },
        { id: "other", label: "z" },
      ],
      { starred: {}, offered: {}, seeded: [] },
    );
    expect(fx.starred["fx:gateway"]).toEqual(["openai/gpt-5.6-sol", "grok-4.6"]);
  });

  it("shows the starred models and the current one, and steps through them", () => {
    const shown = pickerModels("claude_code", null, [opus, sonnet, haiku], { claude_code: ["opus"] }, "haiku");
    expect(shown.map((m) => m.id)).toEqual(["opus", "haiku"]);
    expect(nextModel(shown, "haiku")).toBe("opus");
    expect(nextHarness(["claude_code", "codex", "opencode"], "opencode")).toBe("claude_code");
  });

  it.each([
    [[], ["claude_code", "codex", "pi", "fx", "grok", "opencode"]],
    [
      ["codex", "pi", "unknown"],
      ["claude_code", "fx", "grok", "opencode"],
    ],
    // Disabling every agent leaves them all on.
    [
      ["claude_code", "codex", "pi", "fx", "grok", "opencode"],
      ["claude_code", "codex", "pi", "fx", "grok", "opencode"],
    ],
  ])("with %j disabled the picker offers %j", (disabled, want) => {
    expect(enabledHarnesses(disabled)).toEqual(want);
  });
});

describe("fx providers and provider groups", () => {
  const grok = [
    { id: "grok-4.7", label: "grok-4.7", provider: "grok" },
    { id: "grok-4.6", label: "grok-4.6", provider: "grok" },
  ];
  const codex = [
    { id: "gpt-6-astra", label: "gpt-6-astra", provider: "codex" },
    { id: "gpt-6-sol", label: "gpt-6-sol", provider: "codex" },
    { id: "gpt-5.6-sol", label: "gpt-5.6-sol", provider: "codex" },
  ];

  it("reads the selected provider from the list, none while it is empty or unnamed", () => {
    expect(fxProvider(grok)).toBe("grok");
    expect(fxProvider([])).toBe(null);
    expect(fxProvider([{ id: "x", label: "x", provider: "" }])).toBe(null);
  });

  it("keeps one shortlist per provider, each seeded once, and shows the selected one's", () => {
    let s = updateShortlist("fx", "grok", grok, { starred: {}, offered: {}, seeded: [] });
    s = updateShortlist("fx", "codex", codex, s);
    expect(s.starred).toEqual({ "fx:grok": ["grok-4.6"], "fx:codex": ["gpt-6-astra", "gpt-5.6-sol"] });
    expect(Object.keys(s.offered)).toEqual(["fx:grok", "fx:codex"]);
    expect(s.seeded).toEqual(["fx:grok", "fx:codex"]);
    // Back on grok: the list is known, nothing is seeded again.
    s = { ...s, starred: { ...s.starred, "fx:grok": [] } };
    expect(updateShortlist("fx", "grok", grok, s)).toBe(s);
    // A seeded list whose offered models were lost is not seeded again:
    // every model it offers is new, so each is added.
    const lost = updateShortlist("fx", "grok", grok, { starred: { "fx:grok": [] }, offered: {}, seeded: ["fx:grok"] });
    expect(lost.starred["fx:grok"]).toEqual(grok.map((m) => m.id));
    expect(lost.seeded).toEqual(["fx:grok"]);
    expect(pickerModels("fx", "codex", codex, s.starred, "gpt-6-astra").map((m) => m.id)).toEqual(["gpt-6-astra", "gpt-5.6-sol"]);
    expect(pickerModels("fx", "grok", grok, s.starred, "grok-4.7").map((m) => m.id)).toEqual(["grok-4.7"]);
    // The model falls to the provider's first when the remembered one is another provider's.
    expect(resolveModel("fx", "grok-4.6", codex, "codex")).toBe("gpt-6-astra");
  });

  it("groups the picker's models under their providers only when there are several", () => {
    const mixed = [
      { id: "a/1", label: "One", provider: "anthropic" },
      { id: "o/1", label: "Two", provider: "openai" },
      { id: "a/2", label: "Three", provider: "anthropic" },
    ];
    expect(providerGroups(mixed).map((g) => [g.provider, g.models.map((m) => m.id)])).toEqual([
      ["anthropic", ["a/1", "a/2"]],
      ["openai", ["o/1"]],
    ]);
    expect(providerGroups(grok)).toEqual([{ provider: null, models: grok }]);
    expect(providerGroups([sonnet, opus]).map((g) => g.provider)).toEqual([null]);
    expect(providerGroups([])).toEqual([]);
  });
});

describe("seededChoice", () => {
  const models = [
    { id: "opus", label: "Opus", efforts: ["low", "medium", "high", "max"], defaultEffort: "medium" },
    { id: "sonnet", label: "Sonnet", efforts: ["low", "high"] },
  ] as unknown as ModelRecord[];
  const prefs = { harness: "claude_code", modelByHarness: { claude_code: "sonnet" }, effortByModel: { sonnet: "low" }, fast: false };
  it.each([
    [
      "a working session's choices",
      { harness: "claude_code", model: "opus", effort: "max", fast: true },
      { harness: "claude_code", model: "opus", effort: "max", fast: true },
    ],
    ["the composer's without one", {}, { harness: "claude_code", model: "sonnet", effort: "low", fast: false }],
    [
      "a model not offered gives way to the first with its own effort",
      { harness: "claude_code", model: "gone", effort: "low" },
      { harness: "claude_code", model: "opus", effort: "medium", fast: false },
    ],
  ])("%s", (_name, seed, expected) => {
    expect(seededChoice(seed, prefs, models, null)).toEqual(expected);
  });
});

describe("the model, effort and fast-mode keys", () => {
  const choices = { models: 2, efforts: 3, fastOffered: true };
  it.each([
    ["Claude Code between turns", "claude_code", false, { model: true, effort: true, fast: true }],
    ["Claude Code mid-turn: its effort is fixed", "claude_code", true, { model: true, effort: false, fast: true }],
    ["pi mid-turn: fast mode is fixed", "pi", true, { model: true, effort: true, fast: false }],
    ["Codex mid-turn: nothing changes", "codex", true, { model: false, effort: false, fast: false }],
  ])("%s", (_name, harness, running, want) => {
    expect(choiceKeysLive({ harness, running, ...choices }, false)).toEqual(want);
  });

  it("rests the model key while the # menu is open or with one model, and the others without a choice", () => {
    expect(choiceKeysLive({ harness: "fx", running: false, ...choices }, true).model).toBe(false);
    expect(choiceKeysLive({ harness: "fx", running: false, models: 1, efforts: 0, fastOffered: false }, false)).toEqual({
      model: false,
      effort: false,
      fast: false,
    });
  });
});
