import { qualify } from "./paths";
import { recordSessionServer } from "./registry";

const QUALIFIED_FIELDS = ["cwd", "projectPath", "path"] as const;

// Lists element by element; a record's cwd, projectPath and path (and those of
// a nested snapshot) qualified with the server, its sessionId recorded when
// `record` is set; other values as they are.
export function qualifyRecords(value: unknown, server: string, record = true): unknown {
  if (Array.isArray(value)) return value.map((item) => qualifyRecords(item, server, record));
  if (value === null || typeof value !== "object") return value;
  const copy: Record<string, unknown> = { ...(value as Record<string, unknown>) };
  for (const field of QUALIFIED_FIELDS) {
    const text = copy[field];
    if (typeof text === "string") copy[field] = qualify(text, server);
  }
  if (copy.snapshot !== null && typeof copy.snapshot === "object" && !Array.isArray(copy.snapshot))
    copy.snapshot = qualifyRecords(copy.snapshot, server, record);
  if (record && typeof copy.sessionId === "string") recordSessionServer(copy.sessionId, server);
  return copy;
}
