import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it } from "vitest";
import { localServer } from "../../bridge/servers";
import { ServersTab } from "./ServersTab";

const context = { setTool: () => {}, goTo: () => {} };

describe("this machine's row in the Servers tab", () => {
  afterEach(() => localServer.set({ status: "connected" }));

  it("holds its menu only while the local server is connected, and its error only while disconnected", () => {
    const rows = (status: string, error?: string) => {
      localServer.set({ status, error });
      return renderToStaticMarkup(<ServersTab context={context} />);
    };
    const connected = rows("connected");
    expect(connected).toMatch(/aria-label="This [a-zA-Z]+ options"/);

    const connecting = rows("connecting", "an old failure");
    expect(connecting).not.toMatch(/aria-label="This [a-zA-Z]+ options"/);
    expect(connecting).not.toContain("an old failure");
    expect(connecting).not.toContain("is not running.");

    const down = rows("disconnected");
    expect(down).not.toMatch(/aria-label="This [a-zA-Z]+ options"/);
    expect(down).toMatch(/The server on this [a-zA-Z]+ is not running\./);
  });
});
