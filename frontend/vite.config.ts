/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The page is served from the executable (or a file) with no network: every asset is
// addressed relative to index.html and nothing is fetched from elsewhere.
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    reportCompressedSize: true,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // Every clock in the tests is fake, so this bounds only the machine's speed: on a shared,
    // busy machine a screen test that steps a minute of fake time in 100 ms acts can pass 5 s,
    // and a test cut off inside act() leaves the next ones rendering nothing.
    testTimeout: 60000,
  },
});
