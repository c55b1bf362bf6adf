// Keyboard shortcuts: one registry of named chords, the user's overrides,
// digit families and the numbered choices of cards.
export * from "./table";
export { registry, ShortcutRegistry, sameChord, sameMods, detectPlatform, isTextTarget, type KeyLike, type Platform } from "./registry";
export { chordLabel, chordsLabel, shortcutsLabel, digitFamilyLabel, keyName, withKeys } from "./render";
export { choiceRouter, ChoiceRouter, installChoiceKeys, type ChoiceKey, type ChoiceOwner, type OwnerState } from "./choices";
export {
  useShortcut,
  useDigitFamily,
  useDigitHints,
  useShortcutLabel,
  useDigitFamilyLabel,
  useModalLayer,
  useCoveringScreen,
  useChoiceOwner,
  KeyHint,
  modalLayers,
  modalOpen,
  digitHints,
  HINT_DELAY_MS,
  type ShortcutOptions,
} from "./hooks";
