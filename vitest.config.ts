import { defineConfig } from 'vitest/config';

// The page's unit tests and benchmarks run in Node, over both workspaces.
export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  test: {
    include: ['packages/*/{src,build}/**/*.test.{ts,tsx}', 'apps/*/src/**/*.test.{ts,tsx}'],
    environment: 'node',
    // Bounds for a hang only: on a loaded machine cutting the icon font alone
    // takes seconds.
    testTimeout: 60_000,
    hookTimeout: 120_000,
    // A neighbour on a shared machine: CTest runs this beside other tests.
    maxWorkers: 4,
    benchmark: {
      include: ['packages/*/src/**/*.bench.ts', 'apps/*/src/**/*.bench.ts'],
    },
  },
});
