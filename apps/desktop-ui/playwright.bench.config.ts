import { defineConfig } from '@playwright/test';
import base from './playwright.config';

// The page's speed in the browser: figures to read, not a test to pass.
export default defineConfig({
  ...base,
  testDir: './bench',
  testMatch: '**/*.bench.ts',
  outputDir: process.env.SIDEWELL_BENCH_OUT ?? './test-results/bench',
  fullyParallel: false,
  workers: 1,
  timeout: 300_000,
});
