// A small test harness for the browser flows: a real chromium from Debian driven by
// playwright-core, the fake account service, the fake script API and screenshots.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startFakeService } from '../../fake/server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const webDir = resolve(here, '../..');
export const shotDir = resolve(process.env.ORV_SHOT_DIR ?? join(webDir, '..', 'build', 'web-shots'));
const fakeDesktop = readFileSync(join(here, 'fake-desktop.js'), 'utf8');

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

export async function startWorld() {
  const dist = resolve(process.env.ORV_WEB_DIST ?? join(webDir, 'dist-desktop'));
  const svc = await startFakeService({ dist });
  const profile = mkdtempSync(join(tmpdir(), 'orv-web-chromium-'));
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    timeout: 30_000,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  mkdirSync(shotDir, { recursive: true });
  return {
    svc,
    browser,
    async close() {
      await browser.close();
      await svc.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

let pages = 0;

/**
 * A fresh page (own storage, a device of its own) with the fake script API; `storage` is
 * put into local storage first.
 */
export async function openPage(world, { config = {}, storage = {}, colorScheme = 'dark', locale = 'ru-RU', path = '/', viewport = { width: 1100, height: 720 }, timezoneId } = {}) {
  config = { deviceId: 'browser-test-' + ++pages, ...config };
  const context = await world.browser.newContext({
    viewport,
    colorScheme,
    locale,
    deviceScaleFactor: 1,
    ...(timezoneId ? { timezoneId } : {}),
  });
  await context.addInitScript(
    ({ config, storage }) => {
      window.__fakeDesktopConfig = config;
      if (!sessionStorage.getItem('__seeded')) {
        sessionStorage.setItem('__seeded', '1');
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
      }
    },
    { config, storage },
  );
  await context.addInitScript(fakeDesktop);
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  page.setDefaultTimeout(10_000);
  await page.goto(world.svc.url + path);
  return { context, page };
}

export const calls = (page, key) =>
  page.evaluate(
    (key) =>
      window.__fakeDesktop.calls.filter((c) =>
        c.cmd === 'plugin_call' ? c.args.plugin + '.' + c.args.method === key : c.cmd === key,
      ),
    key,
  );

export async function control(world, path, body = {}) {
  const res = await fetch(world.svc.url + '/__fake/' + path, { method: 'POST', body: JSON.stringify(body) });
  return res.json();
}

export async function requestLog(world) {
  return (await fetch(world.svc.url + '/__fake/log')).json();
}

export async function shot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: join(shotDir, name + '.png') });
}

export async function waitFor(fn, { timeout = 10_000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function assert(cond, message) {
  if (!cond) throw new Error(message);
}

const tests = [];
export function test(name, fn) {
  tests.push({ name, fn });
}

export async function run() {
  const only = process.env.ORV_TEST_FILTER;
  const world = await startWorld();
  let passed = 0;
  let failed = 0;
  try {
    for (const t of tests) {
      if (only && !t.name.includes(only)) continue;
      await control(world, 'reset');
      const started = Date.now();
      try {
        await Promise.race([
          t.fn(world),
          new Promise((_, reject) => setTimeout(() => reject(new Error('test took longer than 60 s')), 60_000)),
        ]);
        passed++;
        console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${t.name}: ${e?.stack ?? e}`);
      }
    }
  } finally {
    await world.close();
  }
  console.log(`browser: ${passed} passed, ${failed} failed`);
  console.log(`screenshots in ${shotDir}`);
  process.exit(failed === 0 ? 0 : 1);
}
