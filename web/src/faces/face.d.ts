// A plain script: it leaves the generator on the window (see index.ts).
export {};
