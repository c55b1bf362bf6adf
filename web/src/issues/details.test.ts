import { describe, expect, it } from "vitest";
import { linkedIssuesOf, uploadLinks } from "./details";

describe("Linear attachments in a description", () => {
  it("takes images and links on the upload host out of the text, and leaves the rest", () => {
    const text =
      "See ![](https://uploads.test/a.png) and [log](https://uploads.test/b.txt), not [site](https://linear.app/x) or ![x](http://uploads.test/c.png).";
    const { rest, files } = uploadLinks(text, "uploads.test");
    expect(files).toEqual([
      { url: "https://uploads.test/a.png", name: "Image", image: true },
      { url: "https://uploads.test/b.txt", name: "log", image: false },
    ]);
    expect(rest).toBe("See  and , not [site](https://linear.app/x) or ![x](http://uploads.test/c.png).");
  });
  it("reads a session's linked issues, skipping what is not one", () => {
    expect(linkedIssuesOf({ issues: [{ identifier: "ENG-1", id: "i" }, "x", null, { id: 3 }] })).toEqual([{ identifier: "ENG-1", id: "i" }]);
    expect(linkedIssuesOf(undefined)).toEqual([]);
  });
});
