/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  // Build-time settings reach the page as import.meta.env.API_BASE_URL and friends.
  envPrefix: ["API_BASE_URL", "SUPABASE_URL", "SUPABASE_ANON_KEY", "DEV_BACKEND_PORT"],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    // The suite shares the machine with native builds and tests.
    testTimeout: 20000,
    setupFiles: ["tests/support/setup.ts"],
    include: ["tests/unit/**/*.test.{ts,tsx}"],
  },
});
