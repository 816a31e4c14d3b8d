// Whole-page tests in Debian's Chromium, run apart from the unit tests:
//   npx vitest run --config tests/e2e/vitest.config.ts
// QUORVEL_PAGE_DIST names a built page; without it the page is built into a temporary folder.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

export default defineConfig({
  root: fileURLToPath(new URL("../..", import.meta.url)),
  test: {
    environment: "node",
    include: ["tests/e2e/**/*.e2e.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 180_000,
    fileParallelism: false,
  },
});
