/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import react from '@vitejs/plugin-react';
import { createLogger, defineConfig, type Plugin } from 'vite';
import { withRtlCodes } from './src/i18n/languages';
import { fontFiles } from './src/styles/fontFiles';

// Fonts are served from fixed paths (the style sheet names them), not hashed asset names.
function fonts(): Plugin {
  const files = fontFiles(import.meta.dirname);
  return {
    name: 'orv-fonts',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const file = files.get((req.url ?? '').replace(/^\//, '').split('?')[0] ?? '');
        if (!file) return next();
        res.setHeader('Content-Type', 'font/woff2');
        res.end(readFileSync(file));
      });
    },
    generateBundle() {
      for (const [fileName, file] of files) {
        this.emitFile({ type: 'asset', fileName, source: readFileSync(file) });
      }
    },
  };
}

// The first-paint script learns the right-to-left languages from the language table.
function direction(): Plugin {
  return { name: 'orv-direction', transformIndexHtml: (html) => withRtlCodes(html) };
}

// The fonts' fixed paths are served as they are; the warning about them says nothing new.
const logger = createLogger();
const quiet = (msg: string) => msg.includes("didn't resolve at build time") && msg.includes('/fonts/');
const warn = logger.warn.bind(logger);
const warnOnce = logger.warnOnce.bind(logger);
logger.warn = (msg, options) => (quiet(msg) ? undefined : warn(msg, options));
logger.warnOnce = (msg, options) => (quiet(msg) ? undefined : warnOnce(msg, options));

export default defineConfig({
  customLogger: logger,
  plugins: [react(), fonts(), direction()],
  base: '/',
  server: { port: Number(process.env.ORV_DEV_PORT ?? 5174), strictPort: true, host: 'localhost' },
  build: {
    outDir: process.env.ORV_WEB_OUT ?? 'dist-desktop',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 900,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'fake/**/*.test.ts'],
    restoreMocks: true,
  },
});
