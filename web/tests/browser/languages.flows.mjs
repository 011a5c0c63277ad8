// Every shipped language in one page: switched in place through the language sheet, the VPN
// screen and the settings page are shown in that language and no fixed-size control overflows.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { assert, control, openPage, shot, test, waitFor, webDir } from './harness.mjs';

const table = readFileSync(join(webDir, 'src/i18n/languages.ts'), 'utf8');
const codes = [...table.matchAll(/^\s*L\('([a-z]+)'/gm)].map((m) => m[1]);

function text(code, key) {
  const b = JSON.parse(readFileSync(join(webDir, 'src/i18n/locales', code, 'app.json'), 'utf8'));
  return key.split('.').reduce((o, k) => o?.[k], b);
}

// Screens photographed per script: Latin, Cyrillic, Arabic, CJK (and Ethiopic for its font).
const SHOTS = new Set(['de', 'kk', 'fa', 'zh', 'am']);

// Controls whose box is laid out by the design, not by their text: their text must fit.
const CONTROLS = 'button, input, select, [role="tab"], [role="switch"], .orv-rail-item, .orv-power';

/** Controls on screen whose content is wider or taller than their box, or that leave the window. */
function overflowing(selector) {
  const out = [];
  for (const el of document.querySelectorAll(selector)) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
    const what = `${el.tagName.toLowerCase()}.${[...el.classList].join('.')} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 40)}"`;
    if (el.scrollWidth > el.clientWidth + 1) out.push(`${what}: content ${el.scrollWidth} > box ${el.clientWidth}`);
    else if (el.scrollHeight > el.clientHeight + 1) out.push(`${what}: content height ${el.scrollHeight} > ${el.clientHeight}`);
    else if (r.left < -1 || r.right > innerWidth + 1) out.push(`${what}: outside the window (${Math.round(r.left)}..${Math.round(r.right)})`);
  }
  return out;
}

// Eight languages to a page, so each run stays well inside a test's time limit.
const groups = Array.from({ length: Math.ceil(codes.length / 8) }, (_, i) => codes.slice(i * 8, i * 8 + 8));

for (const group of groups) test(`every language renders the VPN screen and the settings without overflowing controls (${group[0]}…${group.at(-1)})`, async (world) => {
  assert(codes.length === 32, 'the table has 32 languages, found ' + codes.length);
  await control(world, 'scenario', { languages: codes });
  const { page, context } = await openPage(world);
  await page.waitForSelector('.orv-rail');
  await page.waitForSelector('.orv-power');
  await page.evaluate(() => {
    const settings = {
      version: 1,
      routing: { profile: 'auto', quic: 'panel', bypassLan: true, proxyList: [], directList: [], blockList: [] },
      dns: { mode: 'panel', servers: [], tunnelDns: ['1.1.1.1'], forceThroughVpn: true },
      apps: { mode: 'off', packages: [] },
      behavior: { autoConnectOnAppStart: false, autoConnectOnBoot: false, autoFastestServer: false },
      advanced: { ipv6: true, mtu: 8500, sniffing: true, sniffRouteOnly: false, allowBypass: false },
    };
    window.__fakeDesktop.answers['Vpn.getSettings'] = () => ({
      settings,
      capabilities: { perApp: false, bootAutoConnect: true, quickTile: false, alwaysOnHint: false, mtu: true, ipv6Toggle: true },
    });
  });
  const problems = [];
  for (const code of group) {
    await page.click('.orv-lang-button');
    await page.waitForSelector('.orv-lang-sheet');
    const offered = await page.$$eval('.orv-lang-item', (els) => els.length);
    assert(offered === 32, `the sheet offers all 32 languages, not ${offered}`);
    await page.click(`.orv-lang-item[lang="${code}"]`);
    await page.waitForSelector('.orv-lang-sheet', { state: 'detached' });
    const settings = text(code, 'app.desktop.navItems.settings');
    await waitFor(
      () => page.evaluate(([c, s]) => document.documentElement.lang === c && document.querySelector('.orv-rail').textContent.includes(s), [code, settings]),
      { what: `${code} on screen` },
    );
    const dir = await page.evaluate(() => document.documentElement.dir);
    if (dir !== (['fa', 'ar', 'ur', 'ps'].includes(code) ? 'rtl' : 'ltr')) problems.push(`${code}: dir ${dir}`);
    const status = await page.textContent('.orv-vpn-status');
    if (!status.includes(text(code, 'app.vpn.status.off'))) problems.push(`${code}: VPN status not in the language`);
    for (const p of await page.evaluate(overflowing, CONTROLS)) problems.push(`${code} vpn: ${p}`);
    if (SHOTS.has(code)) await shot(page, `vpn-dark-${code}`);

    await page.click(`.orv-rail-item:has-text("${settings}")`);
    await page.waitForSelector('.orv-settings[data-route="root"]');
    const title = text(code, 'app.settings.title.root');
    await waitFor(() => page.evaluate((t) => document.querySelector('.orv-settings').textContent.includes(t), title), {
      what: `${code} settings title`,
    });
    for (const p of await page.evaluate(overflowing, '.orv-settings :is(' + CONTROLS + ')')) problems.push(`${code} settings: ${p}`);
    if (SHOTS.has(code)) {
      await page.waitForTimeout(250); // the overlay fades in
      await shot(page, `settings-root-dark-${code}`);
    }
    await page.click(`.orv-settings-head button[aria-label="${text(code, 'app.settings.close')}"]`);
    await page.waitForSelector('.orv-settings', { state: 'detached' });
  }
  assert(problems.length === 0, 'problems:\n' + problems.join('\n'));
  await context.close();
});
