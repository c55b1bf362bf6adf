import { beforeEach, describe, expect, it, vi } from "vitest";

const bridge = vi.hoisted(() => ({
  calls: [] as { cmd: string; args: unknown; server?: string }[],
  handlers: new Map<string, (e: { event: string; id: 0; payload: unknown; server: string }) => void>(),
}));
vi.mock("../bridge", async (original) => ({
  ...(await original<typeof import("../bridge")>()),
  call: (cmd: string, args: unknown, server?: string) => {
    bridge.calls.push({ cmd, args, server });
    return Promise.resolve(cmd === "list_models" ? [{ id: `${server}-model`, label: "M", efforts: [], supportsFast: false }] : null);
  },
  listen: (event: string, handler: (e: { event: string; id: 0; payload: unknown; server: string }) => void) => {
    bridge.handlers.set(event, handler);
    return Promise.resolve(() => {});
  },
}));

import { loadModels, modelsKey, switchFxProvider } from "./settings";
import { composerState } from "./state";

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("model lists per machine", () => {
  beforeEach(() => {
    bridge.calls.length = 0;
    composerState.models.clear();
  });

  it("asks the machine the task runs on, and keeps each machine's list apart", async () => {
    loadModels("remote-1", "codex");
    loadModels("local", "codex");
    loadModels("remote-1", "codex");
    await tick();
    expect(bridge.calls).toEqual([
      { cmd: "list_models", args: { harness: "codex" }, server: "remote-1" },
      { cmd: "list_models", args: { harness: "codex" }, server: "local" },
    ]);
    const ids = (machine: string) => (composerState.models.get(modelsKey(machine, "codex")) as { id: string }[]).map((m) => m.id);
    expect(ids("remote-1")).toEqual(["remote-1-model"]);
    expect(ids("local")).toEqual(["local-model"]);
  });

  it("reads again only the lists of the machine whose models changed", async () => {
    loadModels("remote-1", "codex");
    loadModels("remote-1", "pi");
    loadModels("local", "codex");
    await tick();
    bridge.calls.length = 0;
    bridge.handlers.get("models_changed")!({ event: "models_changed", id: 0, payload: null, server: "remote-1" });
    await tick();
    expect(bridge.calls.map((c) => [c.server, (c.args as { harness: string }).harness])).toEqual([
      ["remote-1", "codex"],
      ["remote-1", "pi"],
    ]);
  });

  it("switches fx's provider on the machine whose list is shown and reads that list again", async () => {
    loadModels("remote-1", "fx");
    await tick();
    bridge.calls.length = 0;
    expect(await switchFxProvider("codex", "remote-1")).toBe(true);
    await tick();
    expect(bridge.calls).toEqual([
      { cmd: "set_fx_provider", args: { provider: "codex" }, server: "remote-1" },
      { cmd: "list_models", args: { harness: "fx" }, server: "remote-1" },
    ]);
  });
});
