// Browser flows of the server column and the map: the list fills as "ping" events arrive,
// search and tabs, picking a server, favourites kept across a reload.
import { assert, calls, openPage, shot, test, waitFor } from './harness.mjs';

const SERVERS = [
  { index: 0, name: '🇳🇱 Amsterdam', protocol: 'vless', stub: false },
  { index: 1, name: '🇩🇪 Germany / YouTube 🎮', protocol: 'vless', stub: false },
  { index: 2, name: '🇫🇮 Helsinki', protocol: 'trojan', stub: false },
  { index: 3, name: '🇹🇷 Istanbul', protocol: 'vless', stub: false },
  { index: 4, name: '🇷🇺 Москва LTE 📶', protocol: 'vless', stub: false },
  { index: 5, name: 'Broken entry', protocol: '', stub: true },
];

async function withEngine(page, context) {
  await context.addInitScript((servers) => {
    const f = window.__fakeDesktop;
    f.answers['Vpn.listServers'] = () => ({ servers });
    // The answer waits for the test's events, like a probe run.
    f.answers['Vpn.pingServers'] = () => new Promise((res) => (window.__endPing = res));
  }, SERVERS);
  await page.reload();
  await page.waitForSelector('.orv-srv-main[data-index="3"]');
}

const latencyOf = (page, i) => page.textContent(`.orv-srv-main[data-index="${i}"] .orv-lat`).catch(() => null);

test('servers: the list fills as pings arrive; search, tabs, pick and favourites across a reload', async (world) => {
  const { page, context } = await openPage(world);
  await withEngine(page, context);
  assert((await page.textContent('.orv-srv-stub')).includes('Broken entry'), 'stub notice');
  assert((await latencyOf(page, 0)) === null, 'no latency yet');
  await page.evaluate(() => {
    const e = (d) => window.__fakeDesktop.emit('Vpn', 'ping', d);
    e({ index: 0, latencyMs: 180, kind: 'probe' });
    e({ index: 1, latencyMs: 64, kind: 'probe' });
    e({ index: 2, latencyMs: 720, kind: 'probe' });
    e({ index: 4, latencyMs: 12, kind: 'probe' });
  });
  await waitFor(async () => (await latencyOf(page, 1))?.includes('64'), { what: 'ping shown' });
  await page.evaluate(() => window.__fakeDesktop.emit('Vpn', 'ping', { index: 3, latencyMs: -1, kind: 'timeout' }));
  await waitFor(async () => (await latencyOf(page, 3)) === 'не отвечает', { what: 'timeout shown' });
  await page.evaluate(() => window.__endPing({ results: [], viaForeignVpn: false }));
  // The Russian server is not the fastest though it answers first.
  assert((await page.textContent('[data-testid="server-auto"]')).includes('Германия'), 'fastest is Germany');
  await shot(page, 'servers-dark-ru');

  await page.fill('[data-testid="server-search"]', 'хельс');
  await waitFor(async () => (await page.$$('.orv-srv-main[data-index]')).length === 1, { what: 'one match' });
  await page.press('[data-testid="server-search"]', 'Escape');
  assert((await page.inputValue('[data-testid="server-search"]')) === '', 'Escape clears');

  await page.click('.orv-srv-main[data-index="2"]');
  const pick = JSON.parse(await page.evaluate(() => localStorage.getItem('orv-server-pick')));
  assert(pick.auto === false && pick.index === 2 && pick.name === '🇫🇮 Helsinki', 'pick stored ' + JSON.stringify(pick));
  await page.click('li:has(.orv-srv-main[data-index="0"]) .orv-srv-star');
  await page.click('[data-testid="servers-favorites"]');
  await waitFor(async () => (await page.$$('.orv-srv-main[data-index]')).length === 1, { what: 'one favourite' });
  await page.click('[data-testid="servers-recent"]');
  assert((await page.$$('.orv-srv-main[data-index]')).length === 1, 'one recent');

  await page.reload();
  await page.waitForSelector('[data-testid="servers-favorites"]');
  await page.click('[data-testid="servers-favorites"]');
  await waitFor(async () => (await page.$$('.orv-srv-main[data-index="0"]')).length === 1, { what: 'favourite after reload' });
  assert(await page.isVisible('li.is-picked .orv-srv-main[data-index="2"]') === false, 'picked row not a favourite');
  await context.close();
});

test('servers: map pin connects to the country\'s best server; light and right-to-left looks', async (world) => {
  const { page, context } = await openPage(world, { colorScheme: 'light', locale: 'en-US', storage: { cabinet_language: 'en', 'orv-theme-mode': 'light' } });
  await withEngine(page, context);
  await page.waitForSelector('.orv-map-pin[data-country="DE"]');
  await page.click('.orv-map-zoom button:first-child');
  await page.dispatchEvent('.orv-map-pin[data-country="DE"]', 'click');
  const c = await waitFor(async () => (await calls(page, 'Vpn.connect')).at(-1), { what: 'connect' });
  assert(c.args.options.index === 1, 'connects to the German server, got ' + c.args.options.index);
  await shot(page, 'servers-light-en');
  await context.close();
  const rtl = await openPage(world, { storage: { cabinet_language: 'ar', cabinet_language_chosen: '1' } });
  await withEngine(rtl.page, rtl.context);
  await shot(rtl.page, 'servers-dark-ar');
  await rtl.context.close();
});

test('servers: the Fastest row and a fixed server are stored as behavior.autoFastestServer', async (world) => {
  const { page, context } = await openPage(world);
  await context.addInitScript(() => {
    const f = window.__fakeDesktop;
    // The engine's document: not the page's defaults, so a blind save would show.
    let doc = {
      version: 1,
      routing: { profile: 'global', quic: 'off', bypassLan: false, proxyList: [], directList: [], blockList: [] },
      dns: { mode: 'panel', servers: [], tunnelDns: ['1.1.1.1', '8.8.8.8'], forceThroughVpn: true },
      apps: { mode: 'off', packages: [] },
      behavior: { autoConnectOnAppStart: false, autoConnectOnBoot: false, autoFastestServer: false },
      advanced: { ipv6: true, mtu: 1400, sniffing: true, sniffRouteOnly: false, allowBypass: false },
    };
    f.answers['Vpn.getSettings'] = () => ({ settings: doc, capabilities: {} });
    f.answers['Vpn.setSettings'] = ({ settings }) => {
      doc = settings;
      return { settings, applied: 'none', willReconnect: false };
    };
  });
  await withEngine(page, context);
  // The stored flag is off: once read, the pick is a fixed server.
  await waitFor(async () => JSON.parse(await page.evaluate(() => localStorage.getItem('orv-server-pick')) ?? '{}').auto === false, {
    what: 'pick follows the setting',
  });
  assert((await calls(page, 'Vpn.setSettings')).length === 0, 'reading the setting writes nothing');
  await page.click('[data-testid="server-auto"]');
  const on = await waitFor(async () => (await calls(page, 'Vpn.setSettings')).at(-1), { what: 'automatic stored' });
  const s = on.args.options.settings;
  assert(s.behavior.autoFastestServer === true, 'autoFastestServer true');
  assert(s.routing.profile === 'global' && s.routing.bypassLan === false && s.advanced.mtu === 1400, 'the rest kept: ' + JSON.stringify(s));
  await page.waitForSelector('li.is-picked [data-testid="server-auto"]');
  await page.click('.orv-srv-main[data-index="2"]');
  const off = await waitFor(async () => {
    const c = await calls(page, 'Vpn.setSettings');
    return c.length === 2 ? c[1] : null;
  }, { what: 'fixed stored' });
  assert(off.args.options.settings.behavior.autoFastestServer === false, 'autoFastestServer false');
  // Another fixed server changes nothing in the settings.
  await page.click('.orv-srv-main[data-index="3"]');
  await page.waitForTimeout(300);
  assert((await calls(page, 'Vpn.setSettings')).length === 2, 'one save per switch');
  await context.close();
});
