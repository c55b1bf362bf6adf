// Question, permission and secret cards of a session page.
export { PendingCards, LINGER_MS } from "./PendingCards";
export { pendingAsks, hasPendingCards, type PendingAsk, type PermissionAsk, type QuestionsAsk, type SecretAsk } from "./asks";
export { currentPlans } from "./deps";
