import { readdirSync, readFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { join, resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { defineConfig, type Plugin } from 'vitest/config';

// pdf.js decodes JPEG 2000 through its JavaScript fallback, which its worker imports by a fixed
// name from the folder given as `wasmUrl`: shipped as "/pdfjs/openjpeg_nowasm_fallback.js".
function pdfjsFallback(): Plugin {
  return {
    name: 'orv-pdfjs-fallback',
    apply: 'build',
    generateBundle() {
      const file = resolve(__dirname, 'node_modules/pdfjs-dist/wasm/openjpeg_nowasm_fallback.js');
      this.emitFile({ type: 'asset', fileName: 'pdfjs/openjpeg_nowasm_fallback.js', source: readFileSync(file) });
    },
  };
}

// The Markdown worker: an ES module (it loads its grammars as chunks of its own), and entity
// names decoded from the table, not through `document` (which a worker lacks).
export const markdownWorker = {
  format: 'es' as const,
  plugins: (): Plugin[] => [
    {
      name: 'orv-worker-entities',
      enforce: 'pre' as const,
      resolveId: (id: string) => (id === 'decode-named-character-reference' ? resolve(__dirname, 'node_modules/decode-named-character-reference/index.js') : null),
    },
  ],
};

// Test files that need no DOM say so with a "@vitest-environment node" comment (a jsdom set-up per
// file costs more than most files' tests).
const testFiles = (readdirSync(resolve(__dirname, 'src'), { recursive: true }) as string[])
  .filter((f) => /\.test\.tsx?$/.test(f))
  .map((f) => join('src', f));
const nodeTestFiles = testFiles.filter((f) => readFileSync(resolve(__dirname, f), 'utf8').includes('@vitest-environment node'));
// The time zone the run started in, for the set-up of files that share a process ("" when unset).
process.env.ORV_TEST_LAUNCH_ZONE ??= process.env.TZ === undefined ? '' : `=${process.env.TZ}`;

// The build goes wherever the desktop build asks (ORV_UI_OUT_DIR), else to dist/.
const version = (JSON.parse(readFileSync(resolve(__dirname, 'package.json'), 'utf8')) as { version: string }).version;

export default defineConfig({
  plugins: [react(), pdfjsFallback()],
  define: { __APP_VERSION__: JSON.stringify(version) },
  base: '/',
  worker: markdownWorker,
  build: {
    outDir: process.env.ORV_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    // The desktop shell serves files from memory: no inline module preload polyfill (it would be
    // an unhashed inline script under the page's policy).
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      input: { index: resolve(__dirname, 'index.html'), remote: resolve(__dirname, 'remote.html') },
    },
  },
  server: { port: 3000, strictPort: true },
  test: {
    environment: 'jsdom',
    // Bounds for a loaded two-core machine: a hook that starts the stand-in vendor (a node child)
    // waited out the default 10 s there. A passing run never waits them out.
    hookTimeout: 120_000,
    testTimeout: 60_000,
    // vitest keeps a core for its main process and so runs a two-core machine's files one at a
    // time, the second core mostly idle; the main process needs far less than a core, so two
    // workers there.
    maxWorkers: Math.max(2, availableParallelism() - 1),
    setupFiles: ['src/test-setup.ts'],
    projects: [
      {
        // Files with a DOM get a process of their own (the forks pool, isolated): jsdom's globals
        // come from another realm than a VM context's, and these files keep stores and storage in
        // module state.
        extends: true,
        test: { name: 'dom', include: testFiles.filter((f) => !nodeTestFiles.includes(f)) },
      },
      {
        // Files without one run in a fresh VM context each inside two long-lived processes: each
        // still gets its own modules and globals, without a process start and vitest's own set-up
        // per file (half this project's CPU time). A file's time zone is the process's, so the
        // set-up gives each file the zone the run started with.
        extends: true,
        test: {
          name: 'node',
          environment: 'node',
          pool: 'vmForks',
          include: nodeTestFiles,
          setupFiles: ['src/test-setup-zone.ts'],
        },
      },
    ],
  },
});
