import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { PickMenu } from "./pieces";

const choices = [{ key: "b1", label: "Bea" }];

// What the closed menu button reads, and the name it gives assistive technology.
function button(props: { none: string | null; value: "b1" | null; arrow?: boolean; placeholder?: string }) {
  const html = renderToStaticMarkup(<PickMenu heading="Send to another bot" choices={choices} onPick={() => {}} {...props} />);
  const [, attributes, text] = /<button([^>]*)>(.*?)<\/button>/.exec(html)!;
  return { text, name: /aria-label="([^"]*)"/.exec(attributes)?.[1] };
}

describe("the pick menu's button", () => {
  it.each([
    ["an arrow-only button, named by its heading", { none: null, value: null, arrow: true }, { text: "▾", name: "Send to another bot" }],
    ["the chosen choice", { none: "Anyone", value: "b1" as const }, { text: "Bea ▾", name: "Send to another bot: Bea" }],
    ["the none choice", { none: "Anyone", value: null }, { text: "Anyone ▾", name: "Send to another bot: Anyone" }],
    ["a placeholder", { none: null, value: null, placeholder: "Choose" }, { text: "Choose ▾", name: "Send to another bot: Choose" }],
  ])("%s", (_name, props, expected) => {
    expect(button(props)).toEqual(expected);
  });
});
