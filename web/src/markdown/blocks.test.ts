import { describe, expect, it } from "vitest";
import { splitBlocks } from "./blocks";
import { tableText } from "./tableCopy";

describe("the block split of long documents", () => {
  it.each([
    { case: "cuts before each heading", text: "intro\n# A\na\n## B\nb", want: ["intro", "# A\na", "## B\nb"] },
    { case: "a heading first starts the first block", text: "# A\na\n# B", want: ["# A\na", "# B"] },
    { case: "not inside fenced code", text: "# A\n```\n# not a heading\n```\n# B", want: ["# A\n```\n# not a heading\n```", "# B"] },
    { case: "a tilde fence too, closed only by its own kind", text: "~~~\n```\n# x\n~~~\n# B", want: ["~~~\n```\n# x\n~~~", "# B"] },
    { case: "hashes without a space are text", text: "#tag\n# A", want: ["#tag", "# A"] },
    { case: "front matter keeps it whole", text: "---\ntitle: x\n---\n# A\n# B", want: ["---\ntitle: x\n---\n# A\n# B"] },
    { case: "a reference definition keeps it whole", text: "# A\n[x]: https://example.com\n# B", want: ["# A\n[x]: https://example.com\n# B"] },
    { case: "a line of HTML keeps it whole", text: "# A\n<details>\n# B", want: ["# A\n<details>\n# B"] },
    { case: "a closing tag too", text: "# A\n</details>\n# B", want: ["# A\n</details>\n# B"] },
    { case: "a tag after blanks does not start the line", text: "# A\n  <b>x</b>\n# B", want: ["# A\n  <b>x</b>", "# B"] },
    { case: "HTML inside a fence does not", text: "# A\n```\n<div>\n```\n# B", want: ["# A\n```\n<div>\n```", "# B"] },
  ])("$case", ({ text, want }) => {
    expect(splitBlocks(text)).toEqual(want);
  });
});

describe("table copy", () => {
  const rows = [
    ["name", "note"],
    ["alpha", "one, two"],
    ["  beta\n  x ", 'say "hi"'],
    ["a|b", "tab\there"],
  ];
  it.each([
    ["markdown", '| name | note |\n| --- | --- |\n| alpha | one, two |\n| beta x | say "hi" |\n| a\\|b | tab here |'],
    ["csv", 'name,note\nalpha,"one, two"\nbeta x,"say ""hi"""\na|b,tab here'],
    ["tsv", 'name\tnote\nalpha\tone, two\nbeta x\t"say ""hi"""\na|b\ttab here'],
  ] as const)("as %s", (format, want) => {
    expect(tableText(rows, format)).toBe(want);
  });
});
