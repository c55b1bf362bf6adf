import { describe, expect, it } from "vitest";
import { devServerPort, forwardedAddress, planLink, trackTarget } from "./link_route";

describe("the desktop link plan", () => {
  it.each([
    ["http://localhost:5173/x", 5173],
    ["https://127.0.0.1/", 443],
    ["http://0.0.0.0", 80],
    ["http://[::1]:8080/", 8080],
    ["https://example.com:8080/", null],
    ["ftp://localhost:21/", null],
  ])("development server port of %s is %s", (address, port) => {
    expect(devServerPort(address)).toBe(port);
  });

  it.each([
    ["http://app.localhost:3000", "localhost"],
    ["http://printer.local", "localhost"],
    ["http://10.1.2.3", "localhost"],
    ["http://172.20.0.1", "localhost"],
    ["http://172.32.0.1", "site"],
    ["http://127.0.0.1:3000", "localhost"],
    ["http://127.0.0.2:3000", "localhost"],
    ["http://192.168.1.1", "localhost"],
    ["https://example.com", "site"],
  ])("%s is tracked as %s", (address, target) => {
    expect(trackTarget(address)).toBe(target);
  });

  it("opens in the system browser without a session or with the modifier, forwards a remote session's server", () => {
    expect(planLink("https://a.b", { sessionId: null, server: "local", external: false })).toEqual({
      kind: "system",
      address: "https://a.b",
    });
    expect(planLink("https://a.b", { sessionId: "s", server: "local", external: true }).kind).toBe("system");
    expect(planLink("http://localhost:3000", { sessionId: "s", server: "box", external: false })).toEqual({
      kind: "forward",
      server: "box",
      port: 3000,
      external: false,
    });
    expect(planLink("http://localhost:3000", { sessionId: "s", server: "local", external: false })).toEqual({
      kind: "session-browser",
      sessionId: "s",
      address: "http://localhost:3000",
      target: "localhost",
    });
    expect(forwardedAddress("http://127.0.0.1:3000/p?q=1", 41000)).toBe("http://localhost:41000/p?q=1");
  });
});
