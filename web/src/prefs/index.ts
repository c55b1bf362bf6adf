export * from "./registry";
export * from "./store";
export { setStorage, memoryStorage, readJson, writeJson, readRaw, writeRaw, storageIsEmpty } from "./storage";
