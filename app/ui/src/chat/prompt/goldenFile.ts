// Golden files of the prompt tests: the reviewed text of each case. UPDATE_GOLDEN=1 rewrites them.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect } from 'vitest';

export const GOLDEN_DIR = join(dirname(fileURLToPath(import.meta.url)), 'golden');
// 12/14/2026, 04:45:07 Monday in Los Angeles (the tests' time zone).
export const FIXED_NOW = new Date(Date.UTC(2026, 11, 14, 12, 45, 7));

export function expectGolden(name: string, text: string): void {
  const file = join(GOLDEN_DIR, `${name}.txt`);
  const update = process.env.UPDATE_GOLDEN === '1';
  if (update || !existsSync(file)) {
    if (!update) throw new Error(`golden file ${name}.txt is missing (run with UPDATE_GOLDEN=1 and review the new file)`);
    mkdirSync(GOLDEN_DIR, { recursive: true });
    writeFileSync(file, text);
  }
  expect(text).toBe(readFileSync(file, 'utf8'));
}
