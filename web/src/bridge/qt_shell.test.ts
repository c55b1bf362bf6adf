import { describe, expect, it } from "vitest";
import { BridgeError } from "./errors";
import { assetUrl, createQtShell, type QtShellObject } from "./qt_shell";

function signal<A extends unknown[]>() {
  const handlers: ((...args: A) => void)[] = [];
  return {
    connect: (h: (...args: A) => void) => void handlers.push(h),
    fire: (...args: A) => handlers.forEach((h) => h(...args)),
  };
}

function fakeShell() {
  const answered = signal<[number, boolean, string]>();
  const event = signal<[string, string]>();
  const calls: [number, string, string][] = [];
  const object = {
    call: (id: number, name: string, args: string) => void calls.push([id, name, args]),
    answered,
    event,
  } as unknown as QtShellObject;
  return { object, answered, event, calls };
}

describe("the desktop window's shell", () => {
  it("matches answers to calls by id, whatever their order", async () => {
    const fake = fakeShell();
    const shell = createQtShell(Promise.resolve(fake.object));
    const first = shell.invoke("server_invoke", { server: "local", cmd: "a", args: {} });
    const second = shell.invoke("nope", {});
    await Promise.resolve();
    await Promise.resolve();
    expect(fake.calls.map((c) => [c[1], JSON.parse(c[2])])).toEqual([
      ["server_invoke", { server: "local", cmd: "a", args: {} }],
      ["nope", {}],
    ]);
    fake.answered.fire(fake.calls[1][0], false, JSON.stringify("Command nope not found"));
    fake.answered.fire(fake.calls[0][0], true, JSON.stringify([1, 2]));
    fake.answered.fire(99, true, "null");
    await expect(first).resolves.toEqual([1, 2]);
    const error = await second.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(BridgeError);
    expect((error as BridgeError).message).toBe("Command nope not found");
  });

  it("keeps an error value that is not a text", async () => {
    const fake = fakeShell();
    const shell = createQtShell(Promise.resolve(fake.object));
    const call = shell.invoke("server_invoke", {});
    await Promise.resolve();
    await Promise.resolve();
    fake.answered.fire(fake.calls[0][0], false, JSON.stringify({ kind: "other" }));
    const error = (await call.catch((e: unknown) => e)) as BridgeError;
    expect(error.value).toEqual({ kind: "other" });
  });

  it("hands pushed events to the listeners of their name until they stop", async () => {
    const fake = fakeShell();
    const shell = createQtShell(Promise.resolve(fake.object));
    const got: unknown[] = [];
    const stop = await shell.listen("session_status", (p) => got.push(p));
    await Promise.resolve();
    fake.event.fire("session_status", JSON.stringify({ sessionId: "s" }));
    fake.event.fire("other", "1");
    stop();
    fake.event.fire("session_status", "2");
    expect(got).toEqual([{ sessionId: "s" }]);
  });

  it("writes local files as asset addresses", () => {
    expect(assetUrl("/home/u/.nolm/attachments/a b#1.png")).toBe("nolm-asset://localhost/home/u/.nolm/attachments/a%20b%231.png");
  });
});
