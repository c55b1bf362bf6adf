// The page's lint: the rules of hooks, no import circle (type-only imports
// count too), a store that imports nothing of the views, and every disable
// comment silences something and says why.
import { join } from "node:path";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import comments from "@eslint-community/eslint-plugin-eslint-comments";
import { importX } from "eslint-plugin-import-x";
import { createTypeScriptImportResolver } from "eslint-import-resolver-typescript";

export default [
  { ignores: ["dist/"] },
  {
    files: ["**/*.{ts,tsx,js,mjs}"],
    languageOptions: { parser: tseslint.parser, sourceType: "module" },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    plugins: { "react-hooks": reactHooks, "import-x": importX, "eslint-comments": comments },
    settings: {
      // The circle check follows imports through these files only.
      "import-x/extensions": [".ts", ".tsx", ".js", ".mjs"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [createTypeScriptImportResolver({ project: join(import.meta.dirname, "tsconfig.json") })],
    },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "import-x/no-cycle": ["error", { includeTypes: true, ignoreExternal: true }],
      // A reason after "--" on the directive's own line.
      "eslint-comments/require-description": ["error", { ignore: ["eslint-enable"] }],
    },
  },
  {
    // The store sits below every view folder: of the page's own files it
    // reads only its own and the bridge's.
    files: ["src/store/**"],
    rules: {
      "import-x/no-restricted-paths": [
        "error",
        {
          basePath: import.meta.dirname,
          zones: [
            {
              target: "./src/store",
              from: "./src",
              except: ["./store", "./bridge"],
              message: "The store imports nothing of the views: move what it needs into the store or the bridge.",
            },
          ],
        },
      ],
    },
  },
];
