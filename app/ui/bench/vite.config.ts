// The streaming benchmark's page (not part of the product build): built on demand by
// testing/ui/stream_bench.mjs into the folder it names.
import { resolve } from 'node:path';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';
import { markdownWorker } from '../vite.config';

export default defineConfig({
  root: resolve(__dirname, 'stream'),
  plugins: [react()],
  define: { __APP_VERSION__: JSON.stringify('bench') },
  base: './',
  worker: markdownWorker,
  build: { outDir: process.env.ORV_BENCH_OUT || resolve(__dirname, 'dist'), emptyOutDir: true, chunkSizeWarningLimit: 8192 },
  logLevel: 'warn',
});
