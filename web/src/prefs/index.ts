export * from "./registry";
export * from "./store";
export { useStorage, memoryStorage, readJson, writeJson, readRaw, writeRaw, storageIsEmpty } from "./storage";
