import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { CardDeps } from "./actions";
import { SecretCard } from "./SecretCard";

const deps: CardDeps = { call: () => Promise.reject(new Error("not sent")), serverOf: () => "", reportError: () => {}, closeAsk: () => {} };

const headText = (html: string) =>
  (html.match(/<button[^>]*class="card-task"[^>]*>(.*?)<\/button>/)?.[1] ?? "")
    .replace(/<[^>]+>/g, " ")
    .replace(/\s+/g, " ")
    .trim();

describe("the asking task in a secret card's header", () => {
  it.each([
    [{ sessionId: "t1", title: "Deploy the site", machine: "build-box" }, "Deploy the site build-box"],
    [{ sessionId: "t1", machine: "build-box" }, "build-box"],
  ])("shows the task's own title and machine: %j", (task, want) => {
    const html = renderToStaticMarkup(<SecretCard sessionId="s1" ask={{ requestId: "r1", name: "API_KEY", task }} live deps={deps} />);
    expect(headText(html)).toBe(want);
  });
});
