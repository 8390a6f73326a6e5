import { defineConfig } from 'vitest/config';
import base from './vite.config';

// Measurements print figures and assert nothing, so they stay out of `npm test`.
export default defineConfig({
  ...base,
  test: { ...base.test, include: ['measure/**/*.measure.{ts,tsx}'] },
});
