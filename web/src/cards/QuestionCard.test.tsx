import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { CardDeps } from "./actions";
import { questionProgress, type QuestionsAsk } from "./asks";
import { QuestionCard } from "./QuestionCard";

const deps: CardDeps = { call: () => Promise.reject(new Error("not sent")), serverOf: () => "", reportError: () => {}, closeAsk: () => {} };

const buttons = (html: string) => [...html.matchAll(/<button([^>]*)>([^<]*)<\/button>/g)].map((m) => `${m[2]}${m[1].includes('disabled=""') ? " (off)" : ""}`);

describe("the actions of a question card", () => {
  const ask: QuestionsAsk = {
    requestId: "q-actions",
    questions: [
      { question: "Which file?", options: [{ label: "a.ts" }] },
      { question: "Why?", freeText: true },
    ],
  };
  it.each([
    [0, ["Previous (off)", "Skip", "Next"]],
    [1, ["Previous", "Skip", "Send"]],
  ])("on question %i offers %j", (active, want) => {
    questionProgress.save(ask.requestId, { active, picks: {}, text: {}, skipped: {} });
    const html = renderToStaticMarkup(<QuestionCard sessionId="s1" ask={ask} live deps={deps} focusAllowed={false} />);
    expect(buttons(html)).toEqual(want);
    questionProgress.drop(ask.requestId);
  });
});
