import { defineConfig } from 'vitest/config';

// The page's unit tests and benchmarks run in Node, over both workspaces.
export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  test: {
    include: ['packages/*/{src,build}/**/*.test.{ts,tsx}', 'apps/*/src/**/*.test.{ts,tsx}'],
    environment: 'node',
    benchmark: {
      include: ['packages/*/src/**/*.bench.ts', 'apps/*/src/**/*.bench.ts'],
    },
  },
});
