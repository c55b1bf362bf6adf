// This machine's GitHub access per repository, one cache for every merge
// control that merges for a task whose machine is away.
import { call, LOCAL } from "../bridge";
import { AccessCache } from "./mergeCard";

export const mergeAccess = new AccessCache((cwd) => call("merge_access", { cwd }, LOCAL));
