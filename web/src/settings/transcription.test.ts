import { describe, expect, it } from "vitest";
import { applyProgress, languagesLink, mergeDownloads, modelSize, optionDetail, percent, transcribeOnChoices, transcribeOnIsMenu } from "./transcription";

describe("speech model rows", () => {
  it.each([
    [1_600_000_000, "1.6 GB"],
    [75_000_000, "75 MB"],
    [999_600_000, "1000 MB"],
    [1_000_000_000, "1.0 GB"],
    [142_000_000, "142 MB"],
  ])("%i bytes read %s", (bytes, text) => {
    expect(modelSize(bytes)).toBe(text);
  });

  it("links only a count of languages and rounds the percentage", () => {
    expect(languagesLink("99 languages")).toBe(true);
    expect(languagesLink("English")).toBe(false);
    expect(percent({ modelId: "m", received: 1, total: 3 })).toBe(33);
    expect(percent({ modelId: "m", received: 5, total: 0 })).toBe(0);
  });

  it("makes Transcribe on a menu from four servers up", () => {
    expect(transcribeOnIsMenu(3)).toBe(false);
    expect(transcribeOnIsMenu(4)).toBe(true);
  });

  it("lists a machine that cannot transcribe in the menu, disabled", () => {
    const reads = { local: undefined, a: { error: "disk full" }, b: { error: "unknown command `transcription_status`" } };
    const options = Object.entries(reads).map(([id, read]) => ({ id, name: id.toUpperCase(), ...optionDetail(read, id.toUpperCase()) }));
    expect(transcribeOnChoices(options, "b")).toEqual([
      { id: "local", label: "LOCAL · Reading…", checked: false, disabled: false },
      { id: "a", label: "A · disk full", checked: false, disabled: true },
      { id: "b", label: "B · Update Nolm on B to manage its models here", checked: true, disabled: false },
    ]);
  });
});

describe("a machine's option", () => {
  const models = [{ id: "base", name: "Base", languages: "99 languages", sizeBytes: 1, speed: 1, accuracy: 1, repo: "r" }];
  it.each([
    ["unread", undefined, "Reading…", false],
    ["older", { error: "unknown command transcription_status" }, "Update Nolm on Box to manage its models here", false],
    ["failed", { error: "server is offline" }, "server is offline", true],
    ["unsupported", { status: { unsupported: "No speech engine on this machine." } }, "No speech engine on this machine.", true],
    ["ready", { status: { ready: true, selectedModel: "base", models } }, "Base", false],
    ["ready, unknown model", { status: { ready: true, selectedModel: "gone", models } }, "Ready", false],
    ["none installed", { status: { installed: [] } }, "No model downloaded", false],
    ["none picked", { status: { installed: ["base"] } }, "No model picked", false],
  ])("%s", (_what, read, detail, disabled) => {
    expect(optionDetail(read as never, "Box")).toEqual({ detail, disabled });
  });
});

describe("download progress", () => {
  it("adds reported downloads and drops installed models on a status answer", () => {
    const kept = { a: { modelId: "a", received: 1, total: 10 }, b: { modelId: "b", received: 2, total: 10 } };
    expect(mergeDownloads(kept, { downloads: [{ modelId: "c", received: 3, total: 9 }], installed: ["b"] })).toEqual({
      a: kept.a,
      c: { modelId: "c", received: 3, total: 9 },
    });
  });

  it.each([
    ["moves", { modelId: "a", received: 5, total: 10 }, { a: { modelId: "a", received: 5, total: 10 } }, false, null],
    [
      "errs",
      { modelId: "a", received: 0, total: 10, error: "the download does not match its published checksum" },
      {},
      false,
      "the download does not match its published checksum",
    ],
    ["is cancelled", { modelId: "a", received: 5, total: 10, cancelled: true }, {}, false, null],
    ["finishes", { modelId: "a", received: 10, total: 10 }, {}, true, null],
  ])("a bar that %s", (_what, event, downloads, reread, failure) => {
    expect(applyProgress({ a: { modelId: "a", received: 0, total: 10 } }, event)).toEqual({ downloads, reread, failure });
  });

  it("clears the bar of an installed model's late event, the next read showing it installed", () => {
    const after = applyProgress({}, { modelId: "base", received: 100, total: 100 });
    expect(after).toEqual({ downloads: {}, reread: true, failure: null });
  });
});
