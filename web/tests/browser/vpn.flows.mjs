// Browser flows of the VPN screen with a small engine scripted in the page: the server line
// of the pick in use, a failed server list, health notices that leave the tunnel dead, a
// fixed server that leaves the list, and the layout at the window's default and smallest sizes.
import { assert, calls, control, openPage, requestLog, shot, test, waitFor } from './harness.mjs';

const SERVERS = [
  { index: 0, name: '🇳🇱 Amsterdam', protocol: 'vless', stub: false },
  { index: 1, name: '🇩🇪 Germany / YouTube 🎮', protocol: 'trojan', stub: false },
  { index: 2, name: '🇫🇮 Helsinki', protocol: 'vless', stub: false },
  { index: 3, name: '🇹🇷 Istanbul', protocol: 'vless', stub: false },
  { index: 4, name: '🇷🇺 Москва LTE 📶', protocol: 'vless', stub: false },
  { index: 5, name: '🇺🇸 New York', protocol: 'vless', stub: false },
  { index: 6, name: '🇸🇬 Singapore', protocol: 'vless', stub: false },
];
const PINGS = [
  { index: 0, latencyMs: 180, kind: 'probe' },
  { index: 1, latencyMs: 64, kind: 'probe' },
  { index: 2, latencyMs: 720, kind: 'probe' },
  { index: 3, latencyMs: -1, kind: 'timeout' },
  { index: 4, latencyMs: 12, kind: 'probe' },
  { index: 5, latencyMs: 140, kind: 'probe' },
  { index: 6, latencyMs: 260, kind: 'probe' },
];

// The engine in the page: its state, server list, probes, settings and the connect road.
// `hold` keeps a connect in "connecting"; `listFails` fails that many "listServers" calls
// (with `listError` when given); `absent` fails every call as the program does while the
// engine's service does not run.
async function withEngine(page, context, opts = {}) {
  await context.addInitScript(
    ({ servers, pings, opts }) => {
      const f = window.__fakeDesktop;
      const saved = JSON.parse(localStorage.getItem('__engine') ?? 'null');
      const e = (window.__engine = {
        state: 'disconnected',
        error: null,
        activeIndex: -1,
        mode: 'main',
        servers: saved?.servers ?? opts.servers ?? servers,
        pings: opts.pings ?? pings,
        listFails: saved ? 0 : (opts.listFails ?? 0),
        hold: opts.hold ?? false,
        absent: opts.absent ?? false,
        listError: opts.listError ?? { message: 'Connection timed out', code: 'failed' },
      });
      let doc = saved?.doc ?? {
        version: 1,
        routing: { profile: 'auto', quic: 'panel', bypassLan: true, proxyList: [], directList: [], blockList: [] },
        dns: { mode: 'panel', servers: [], tunnelDns: ['1.1.1.1', '8.8.8.8'], forceThroughVpn: true },
        apps: { mode: 'off', packages: [] },
        behavior: { autoConnectOnAppStart: false, autoConnectOnBoot: false, autoFastestServer: false, ...(opts.behavior ?? {}) },
        advanced: { ipv6: true, mtu: 1400, sniffing: true, sniffRouteOnly: false, allowBypass: false },
      };
      const keep = () => localStorage.setItem('__engine', JSON.stringify({ servers: e.servers, doc }));
      e.set = (state, extra = {}) => {
        Object.assign(e, { state, error: null }, extra);
        f.emit('Vpn', 'state', { state: e.state, error: e.error, activeIndex: e.activeIndex, mode: e.mode });
      };
      e.fastest = () => {
        const ok = e.pings.filter((p) => p.latencyMs > 0 && e.servers.some((s) => s.index === p.index) && p.index !== 4);
        return ok.sort((a, b) => a.latencyMs - b.latencyMs)[0]?.index ?? 0;
      };
      f.answers['Vpn.getStatus'] = () => ({ state: e.state, error: e.error, activeIndex: e.activeIndex, mode: e.mode });
      f.answers['Vpn.listServers'] = () => {
        if (e.listFails > 0) {
          e.listFails--;
          throw e.listError;
        }
        return { servers: e.servers };
      };
      f.answers['Vpn.pingServers'] = () => ({ results: e.pings, viaForeignVpn: false });
      f.answers['Vpn.getSettings'] = () => ({ settings: doc, capabilities: {} });
      f.answers['Vpn.setSettings'] = ({ settings }) => {
        doc = settings;
        keep();
        return { settings, applied: 'none', willReconnect: false };
      };
      f.answers['Vpn.connect'] = (o) => {
        if (opts.connectError) throw opts.connectError;
        e.set('connecting', { mode: o.mode ?? 'main' });
        if (!e.hold) setTimeout(() => e.set('connected', { activeIndex: o.index >= 0 ? o.index : e.fastest() }), 300);
        return null;
      };
      f.answers['Vpn.disconnect'] = () => {
        setTimeout(() => e.set('disconnected', { activeIndex: -1, mode: 'main' }), 100);
        return null;
      };
      f.answers['Vpn.pause'] = () => {
        setTimeout(() => e.set('paused'), 100);
        return null;
      };
      e.keep = keep;
      for (const [key, answer] of Object.entries(f.answers)) {
        if (!key.startsWith('Vpn.')) continue;
        f.answers[key] = (o) => {
          if (e.absent) throw { message: 'The Orvantide VPN service is not running', code: 'service_unavailable' };
          return answer(o);
        };
      }
    },
    { servers: SERVERS, pings: PINGS, opts },
  );
  await page.reload();
  await page.waitForSelector('.orv-rail');
}

// What a user reads: without the invisible marks that isolate a name in a mixed-direction line.
const text = (page, sel) =>
  page
    .textContent(sel)
    .then((t) => (t ?? '').replace(/[\u2066-\u2069]/g, '').trim())
    .catch(() => '');
const country = (page) => text(page, '.orv-vpn-country');
const subline = (page) => text(page, '.orv-vpn-sub');
const title = (page) => text(page, '.orv-vpn-status h1');
const untilText = (page, sel, want, what) =>
  waitFor(async () => {
    const t = await text(page, sel);
    return (typeof want === 'string' ? t === want : want.test(t)) && t;
  }, { what: `${what ?? sel} to read ${want}` }).catch(async (e) => {
    throw new Error(`${e.message}; it reads "${await text(page, sel)}"`);
  });
const emit = (page, event, data) => page.evaluate(({ event, data }) => window.__fakeDesktop.emit('Vpn', event, data), { event, data });

test('vpn: the server line names the pick in use, with its latency, never "fastest" for a fixed server', async (world) => {
  const { page, context } = await openPage(world);
  await withEngine(page, context);
  // The default settings fix the pick on the first server of the list.
  await untilText(page, '.orv-vpn-sub', 'Амстердам · 180 мс', 'the fixed server line');
  assert((await country(page)).includes('Нидерланды'), 'the country line of the fixed server: ' + (await country(page)));
  assert(!(await text(page, '.orv-vpn-where')).includes('быстр'), 'no word of the fastest for a fixed pick');
  await shot(page, 'vpn-fixed-dark-ru');
  await page.click('.orv-power');
  await untilText(page, '.orv-vpn-status h1', 'Подключено');
  const c = (await calls(page, 'Vpn.connect')).at(-1).args.options;
  assert(c.index === 0 && c.mode === 'main', 'connects to the fixed server: ' + JSON.stringify(c));
  // The status line reads the list's place, not the raw server name.
  await untilText(page, '.orv-vpn-sub', 'Амстердам · 180 мс');
  assert((await text(page, '[data-cell="protection"]')).includes('VLESS'), 'the protocol of the server in use');
  await page.click('.orv-power');
  await untilText(page, '.orv-vpn-status h1', 'Не подключено');

  // The Fastest row: the country line is the fastest server's and the subline its latency.
  await page.click('[data-testid="server-auto"]');
  await untilText(page, '.orv-vpn-sub', 'Самый быстрый · 64 мс');
  assert((await country(page)).includes('Германия'), 'the fastest server is German: ' + (await country(page)));
  await page.evaluate(() => (window.__engine.hold = true));
  await page.click('.orv-power');
  await untilText(page, '.orv-vpn-sub', 'Ищем самый быстрый сервер…');
  assert((await calls(page, 'Vpn.connect')).at(-1).args.options.index === -1, 'an automatic connect');
  await page.evaluate(() => window.__engine.set('connected', { activeIndex: 1 }));
  await untilText(page, '.orv-vpn-sub', 'Франкфурт · 64 мс');
  assert((await text(page, '[data-cell="protection"]')).includes('TROJAN'), 'the protocol of the server the engine took');
  await context.close();

  // An automatic connect at start says so; English texts as an English speaker reads them.
  const en = await openPage(world, { locale: 'en-US', colorScheme: 'light', storage: { cabinet_language: 'en', cabinet_language_chosen: '1' } });
  await withEngine(en.page, en.context, { hold: true, behavior: { autoConnectOnAppStart: true, autoFastestServer: true } });
  await untilText(en.page, '.orv-vpn-sub', 'Connecting automatically to the fastest server…');
  await shot(en.page, 'vpn-autoconnect-light-en');
  await en.context.close();
});

test('vpn: a failed server list is explained, asks for the rescue mirror once and retries with force', async (world) => {
  await control(world, 'scenario', { rescue: { sub_mirror: 'https://mirror.orvantide.com/s', issued: 9 } });
  const { page, context } = await openPage(world);
  await withEngine(page, context, { listFails: 3 });
  await untilText(page, '.orv-vpn-status h1', 'Не удалось получить серверы', 'the trouble title');
  assert((await text(page, '.orv-vpn-message')).startsWith('Список серверов не загрузился. Проверьте интернет'), 'the trouble text');
  assert(!(await page.$('.orv-power')), 'no switch that cannot work');
  assert(!(await page.$('.orv-srv-empty .orv-link-button')), 'one retry on the screen, not two');
  const log = await requestLog(world);
  assert(log.filter((r) => r.path === '/api/cabinet/notifications/rescue').length === 1, 'the rescue addresses asked for once');
  const mirror = (await calls(page, 'Vpn.setRescue')).at(-1)?.args.options;
  assert(mirror?.subMirror === 'https://mirror.orvantide.com/s', 'the mirror handed to the engine: ' + JSON.stringify(mirror));
  let lists = (await calls(page, 'Vpn.listServers')).map((c) => c.args.options.force);
  assert(lists.length === 2 && lists[1] === true, 'reloaded with force after the rescue: ' + JSON.stringify(lists));
  await shot(page, 'vpn-servers-failed-dark-ru');
  await page.setViewportSize({ width: 960, height: 640 });
  await shot(page, 'vpn-servers-failed-dark-ru-960');

  // The retry fails once more, then the list comes.
  await page.click('.orv-trouble-action');
  await waitFor(async () => (await calls(page, 'Vpn.listServers')).length === 3, { what: 'the retry' });
  await untilText(page, '.orv-vpn-status h1', 'Не удалось получить серверы');
  await page.click('.orv-trouble-action');
  await page.waitForSelector('.orv-srv-main[data-index="1"]');
  lists = (await calls(page, 'Vpn.listServers')).map((c) => c.args.options.force);
  assert(lists.length === 4 && lists.slice(1).every((f) => f === true), 'each retry forces: ' + JSON.stringify(lists));
  await untilText(page, '.orv-vpn-status h1', 'Не подключено');
  assert(await page.$('.orv-power'), 'the switch is back');
  assert((await requestLog(world)).filter((r) => r.path === '/api/cabinet/notifications/rescue').length === 1, 'still one rescue request');
  await context.close();

  for (const [lang, colorScheme, storage, want] of [
    ['en', 'light', { cabinet_language: 'en', cabinet_language_chosen: '1' }, "Couldn't get the servers"],
    ['ar', 'dark', { cabinet_language: 'ar', cabinet_language_chosen: '1' }, 'تعذّر الحصول على الخوادم'],
  ]) {
    const o = await openPage(world, { colorScheme, storage });
    await withEngine(o.page, o.context, { listFails: 9 });
    await untilText(o.page, '.orv-vpn-status h1', want);
    await shot(o.page, `vpn-servers-failed-${colorScheme}-${lang}`);
    await o.context.close();
  }
});

test('vpn: "all servers dead" and "pinned server unreachable" stay on screen while the engine still says connected', async (world) => {
  const { page, context } = await openPage(world);
  await page.clock.install();
  await page.clock.resume();
  await withEngine(page, context);
  await page.click('.orv-power');
  await untilText(page, '.orv-vpn-status h1', 'Подключено');
  for (const [event, detail, want] of [
    ['all-dead-wait', '120000', 'Серверы не отвечают, скоро проверим снова'],
    ['pinned-unreachable', '0', 'Выбранный сервер недоступен'],
  ]) {
    await emit(page, 'health', { event, detail, activeIndex: 0 });
    await untilText(page, '.orv-vpn-status h1', 'Подключено, но связи нет');
    await untilText(page, '.orv-vpn-sub', want);
    assert(await page.$('.orv-rail .orv-dot.tone-warn'), `${event}: the rail's dot follows the warning`);
    const tray = (await calls(page, 'Desktop.setTrayLabels')).at(-1).args.options.labels;
    assert(tray.noTraffic === 'Подключено, но связи нет', 'the tray has the words of the warning: ' + JSON.stringify(tray));
    // The engine keeps "connected" and repeats the notice a couple of minutes later.
    await page.clock.runFor(35_000);
    await emit(page, 'state', { state: 'connected', error: null, activeIndex: 0, mode: 'main' });
    await page.clock.runFor(35_000);
    assert((await title(page)) === 'Подключено, но связи нет', `${event}: still dead after 70 s: ${await title(page)}`);
    assert((await subline(page)) === want, `${event}: the reason stays: ${await subline(page)}`);
    if (event === 'all-dead-wait') await shot(page, 'vpn-dead-tunnel-dark-ru');
    await emit(page, 'health', { event: 'recovered', detail: 'after 4', activeIndex: 0 });
    await untilText(page, '.orv-vpn-status h1', 'Подключено');
    await page.waitForSelector('.orv-rail .orv-dot.tone-on');
    assert(!(await subline(page)).includes(want), 'the reason leaves with the recovery');
  }
  // A disconnect ends it too.
  await emit(page, 'health', { event: 'all-dead-wait', detail: '120000', activeIndex: 0 });
  await untilText(page, '.orv-vpn-status h1', 'Подключено, но связи нет');
  await page.click('.orv-power');
  await untilText(page, '.orv-vpn-status h1', 'Не подключено');
  await context.close();
});

test('vpn: a fixed server that leaves the list gives way to the automatic pick, also after a reload', async (world) => {
  const pick = JSON.stringify({ auto: false, index: 4, name: '🇷🇺 Москва LTE 📶' });
  const { page, context } = await openPage(world, { storage: { 'orv-server-pick': pick } });
  await withEngine(page, context, { servers: SERVERS.filter((s) => s.index !== 4) });
  await page.waitForSelector('li.is-picked [data-testid="server-auto"]');
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('orv-server-pick')));
  assert(stored.auto === true, 'the stored pick is automatic: ' + JSON.stringify(stored));
  const save = await waitFor(async () => (await calls(page, 'Vpn.setSettings')).at(-1), { what: 'the automatic choice stored' });
  assert(save.args.options.settings.behavior.autoFastestServer === true, 'behavior.autoFastestServer saved as true');
  await untilText(page, '.orv-vpn-sub', 'Самый быстрый · 64 мс');
  assert(!/сервер 0|server 0/i.test(await text(page, '.orv-vpn-page')), 'no unnamed server');
  await page.click('.orv-power');
  await waitFor(async () => (await calls(page, 'Vpn.connect')).length === 1, { what: 'connect' });
  assert((await calls(page, 'Vpn.connect'))[0].args.options.index === -1, 'the connect is automatic');
  await page.click('.orv-power');
  await untilText(page, '.orv-vpn-status h1', 'Не подключено');
  await page.evaluate(() => window.__engine.keep());
  await page.reload();
  await page.waitForSelector('li.is-picked [data-testid="server-auto"]');
  await untilText(page, '.orv-vpn-sub', 'Самый быстрый · 64 мс');
  await context.close();
});

// Everything a user needs without scrolling: the switch, four server rows, the map, the dock.
async function measure(page) {
  return page.evaluate(() => {
    const W = window.innerWidth;
    const H = window.innerHeight;
    const r = (e) => e && e.getBoundingClientRect();
    const inside = (b) => !!b && b.width > 0 && b.height > 0 && b.left >= 0 && b.top >= 0 && b.right <= W + 0.5 && b.bottom <= H + 0.5;
    const list = r(document.querySelector('.orv-srv-list'));
    const rows = [...document.querySelectorAll('.orv-srv-main[data-index]')].filter((e) => {
      const b = r(e);
      return inside(b) && list && b.top >= list.top - 0.5 && b.bottom <= list.bottom + 0.5;
    }).length;
    const cells = [...document.querySelectorAll('.orv-dock-cell')];
    const clipped = [...document.querySelectorAll('.orv-dock-value, .orv-dock-sub, .orv-vpn-status h1, .orv-power-label')]
      .filter((e) => e.scrollWidth > e.clientWidth + 1)
      .map((e) => e.textContent);
    const page = document.querySelector('.orv-page');
    return {
      button: inside(r(document.querySelector('.orv-power, .orv-trouble-action'))),
      rows,
      map: inside(r(document.querySelector('.orv-map'))),
      dock: cells.length === 4 && cells.every((c) => inside(r(c))),
      scrolls: page.scrollHeight > page.clientHeight + 1 || document.scrollingElement.scrollHeight > H + 1,
      clipped,
    };
  });
}

// The map as drawn: every label (and the user's badge) inside the map, over no other label,
// no pin's dot and not under the zoom buttons; no dot cut by the map's edge; the current pin
// in view with its label. Returns what is wrong, empty when nothing is.
async function mapFaults(page) {
  return page.evaluate(() => {
    const svg = document.querySelector('.orv-map svg');
    if (!svg) return [];
    const m = svg.getBoundingClientRect();
    const faults = [];
    const meets = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
    const inside = (b) => b.left >= m.left - 0.5 && b.right <= m.right + 0.5 && b.top >= m.top - 0.5 && b.bottom <= m.bottom + 0.5;
    const outside = (b) => b.right <= m.left + 0.5 || b.left >= m.right - 0.5 || b.bottom <= m.top + 0.5 || b.top >= m.bottom - 0.5;
    const labels = [...svg.querySelectorAll('.orv-map-pin')].flatMap((g) => {
      const t = g.querySelector('text');
      return t ? [{ what: t.textContent, owner: g, b: t.getBoundingClientRect() }] : [];
    });
    const you = svg.querySelector('.orv-map-you');
    const badge = you && (you.querySelector('rect') ?? you.querySelector('text'));
    if (badge) labels.push({ what: 'badge "' + you.textContent + '"', owner: you, b: badge.getBoundingClientRect() });
    if (you?.querySelector('rect') && !inside(you.querySelector('text').getBoundingClientRect())) faults.push('the badge text leaves the map');
    const dots = [...svg.querySelectorAll('.orv-map-pin circle, .orv-map-you circle')].filter((c) => getComputedStyle(c).visibility !== 'hidden').map((c) => ({
      what: c.parentElement.dataset.country ?? 'you',
      owner: c.parentElement,
      b: c.getBoundingClientRect(),
    }));
    const zoom = document.querySelector('.orv-map-zoom').getBoundingClientRect();
    labels.forEach((l, i) => {
      if (!inside(l.b)) faults.push(`${l.what} is cut by the map's edge`);
      if (meets(l.b, zoom)) faults.push(`${l.what} is under the zoom buttons`);
      for (const o of labels.slice(i + 1)) if (meets(l.b, o.b)) faults.push(`${l.what} runs over ${o.what}`);
      for (const d of dots) if (d.owner !== l.owner && meets(l.b, d.b)) faults.push(`${l.what} covers the pin of ${d.what}`);
    });
    for (const d of dots) if (!inside(d.b) && !outside(d.b)) faults.push(`the pin of ${d.what} is cut by the map's edge`);
    const cur = svg.querySelector('.orv-map-pin.is-current');
    if (cur) {
      const c = cur.querySelector('circle');
      if (getComputedStyle(c).visibility === 'hidden' || !inside(c.getBoundingClientRect())) faults.push('the current pin is out of view');
      if (!cur.querySelector('text')) faults.push('the current pin has no label');
    }
    // With a current pin the user's own may not fit beside it in a narrow map.
    if (you && !cur && !inside(you.querySelector('circle').getBoundingClientRect())) faults.push('the user\'s own pin is out of view');
    return faults;
  });
}

for (const [lang, storage] of [
  ['ru', {}],
  ['en', { cabinet_language: 'en', cabinet_language_chosen: '1' }],
  ['ar', { cabinet_language: 'ar', cabinet_language_chosen: '1' }],
]) {
  test(`vpn: layout at 1280x760 and 960x640 in both themes, ${lang}`, async (world) => {
    for (const colorScheme of ['dark', 'light']) {
      const { page, context } = await openPage(world, { colorScheme, timezoneId: 'Europe/Moscow', storage: { ...storage, 'orv-theme-mode': colorScheme } });
      await withEngine(page, context);
      await page.waitForSelector('.orv-srv-main[data-index="6"]');
      await page.waitForSelector('.orv-map-pin');
      for (const [width, height] of [
        [1280, 760],
        [960, 640],
      ]) {
        await page.setViewportSize({ width, height });
        await page.evaluate(() => window.__engine.state === 'connected' && window.__fakeDesktop.emit('Vpn', 'state', { state: 'disconnected', error: null, activeIndex: -1, mode: 'main' }));
        await page.waitForSelector('.orv-power.tone-off');
        await page.waitForTimeout(150);
        const off = await measure(page);
        off.mapFaults = await mapFaults(page);
        await shot(page, `vpn-layout-off-${colorScheme}-${lang}-${width}`);
        await page.click('.orv-power');
        await page.waitForSelector('.orv-power.tone-on');
        for (let i = 1; i <= 3; i++) {
          await emit(page, 'stats', { downlink: 180000 * i, uplink: 30000 * i, downTotal: 2.5e6 * i, upTotal: 3e5 * i });
          await page.waitForTimeout(1050);
        }
        const on = await measure(page);
        on.mapFaults = await mapFaults(page);
        await shot(page, `vpn-layout-on-${colorScheme}-${lang}-${width}`);
        for (const [state, m] of [['off', off], ['on', on]]) {
          const where = `${lang} ${colorScheme} ${width}x${height} ${state}`;
          assert(m.button, `${where}: the switch is in view`);
          assert(m.rows >= 4, `${where}: ${m.rows} server rows in view`);
          assert(m.map, `${where}: the map is in view`);
          assert(m.dock, `${where}: the whole dock is in view`);
          assert(!m.scrolls, `${where}: nothing to scroll`);
          assert(m.clipped.length === 0, `${where}: cut texts: ${JSON.stringify(m.clipped)}`);
          assert(m.mapFaults.length === 0, `${where}: the map: ${m.mapFaults.join('; ')}`);
        }
        await page.click('.orv-power');
        await page.waitForSelector('.orv-power.tone-off');
      }
      await context.close();
    }
  });
}

// A list crowded with neighbours, the user placed in the middle of it, the current pin at
// the middle, the far west and the far east of the map.
const flagOf = (cc) => String.fromCodePoint(...[...cc].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));
const CROWD = ['NL', 'DE', 'GB', 'FR', 'CH', 'AT', 'CZ', 'PL', 'DK', 'SE', 'NO', 'FI', 'EE', 'LV', 'LT', 'BY', 'UA', 'MD', 'RO', 'BG', 'RS', 'TR', 'GE', 'AM', 'AZ', 'RU', 'KZ', 'IE', 'ES', 'IT', 'AE', 'IL'].map(
  (cc, index) => ({ index, name: `${flagOf(cc)} Server ${index + 1}`, protocol: 'vless', stub: false }),
);
for (const [lang, storage, timezoneId, themes] of [
  ['ru', {}, 'Europe/Moscow', ['dark']],
  ['en', { cabinet_language: 'en', cabinet_language_chosen: '1' }, 'Europe/Berlin', ['light']],
  ['ar', { cabinet_language: 'ar', cabinet_language_chosen: '1' }, 'Asia/Dubai', ['dark', 'light']],
]) {
  test(`vpn: the map's labels stay clear of the badge, of each other and of the map's edge in a crowded list, ${lang}`, async (world) => {
    for (const colorScheme of themes) {
      const { page, context } = await openPage(world, { colorScheme, timezoneId, storage: { ...storage, 'orv-theme-mode': colorScheme } });
      await withEngine(page, context, { servers: CROWD, pings: CROWD.map((s) => ({ index: s.index, latencyMs: 50 + s.index, kind: 'probe' })) });
      await page.waitForSelector('.orv-map-pin[data-country="IL"]');
      for (const [width, height] of [
        [1280, 760],
        [960, 640],
      ]) {
        await page.setViewportSize({ width, height });
        for (const [cc, index] of [
          [null, -1],
          ['CZ', 6],
          ['IE', 27],
          ['KZ', 26],
        ]) {
          await page.evaluate((index) => window.__engine.set(index < 0 ? 'disconnected' : 'connected', { activeIndex: index }), index);
          await page.waitForSelector(cc ? `.orv-map-pin.is-current[data-country="${cc}"]` : '.orv-map-you.is-exposed');
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          const faults = await mapFaults(page);
          const where = `${lang} ${colorScheme} ${width}x${height} ${cc ? 'on ' + cc : 'off'}`;
          if (cc !== 'IE' || width === 960) await shot(page, `map-crowd-${cc ? 'on-' + cc : 'off'}-${colorScheme}-${lang}-${width}`);
          assert(faults.length === 0, `${where}: ${faults.join('; ')}`);
          const labels = await page.$$eval('.orv-map-pin text', (l) => l.length);
          assert(labels >= (width === 960 ? 4 : 6), `${where}: only ${labels} pins are labelled`);
        }
      }
      await context.close();
    }
  });
}

for (const [lang, storage] of [
  ['ru', {}],
  ['en', { cabinet_language: 'en', cabinet_language_chosen: '1' }],
  ['ar', { cabinet_language: 'ar', cabinet_language_chosen: '1' }],
]) {
  test(`vpn: the looks of the other states (error, pause, backup, notice), ${lang}`, async (world) => {
    for (const colorScheme of ['dark', 'light']) {
      const tag = `${colorScheme}-${lang}`;
      const { page, context } = await openPage(world, { colorScheme, timezoneId: 'Europe/Moscow', storage: { ...storage, 'orv-theme-mode': colorScheme } });
      await withEngine(page, context);
      await page.waitForSelector('.orv-srv-main[data-index="6"]');
      await page.setViewportSize({ width: 960, height: 640 });
      // A timed-out connect: the class text starts with a capital, the switch stays put.
      const before = await page.$eval('.orv-power', (e) => e.getBoundingClientRect().top);
      await page.evaluate(() => {
        window.__fakeDesktop.answers['Vpn.connect'] = () => {
          window.__engine.set('connecting');
          setTimeout(() => window.__engine.set('error', { error: 'context deadline exceeded' }), 200);
          return null;
        };
      });
      await page.click('.orv-power');
      await page.waitForSelector('.orv-vpn-message.is-error');
      const after = await page.$eval('.orv-power', (e) => e.getBoundingClientRect().top);
      assert(Math.abs(after - before) < 1, `${tag}: the switch moved ${after - before} px`);
      if (lang === 'ru') {
        const first = await page.$eval('.orv-vpn-message p', (e) => getComputedStyle(e, '::first-letter').textTransform);
        assert(first === 'uppercase', 'the error line starts with a capital');
      }
      await shot(page, `vpn-error-${tag}`);
      // Paused: one key to stop, the switch resumes.
      await page.evaluate(() => window.__engine.set('connected', { activeIndex: 1 }));
      await page.waitForSelector('.orv-power.tone-on');
      await page.click('.orv-vpn-keys .orv-button');
      await page.waitForSelector('.orv-power.tone-warn, .orv-vpn-status.tone-warn');
      await shot(page, `vpn-paused-${tag}`);
      // The backup VPN (the own subscription does not come through yet): the switch is the
      // only control that disconnects.
      await page.evaluate(() => {
        window.__fakeDesktop.answers['Vpn.connect'] = () => {
          throw { message: 'not yet' };
        };
        window.__engine.set('connected', { mode: 'backup', activeIndex: 0 });
      });
      await page.waitForSelector('.orv-vpn-message.is-info');
      await page.waitForSelector('.orv-power.tone-on');
      assert((await page.$$('.orv-vpn-keys .orv-button')).length === 0, `${tag}: no second disconnecting control in backup mode`);
      await page.setViewportSize({ width: 1280, height: 760 });
      await shot(page, `vpn-backup-${tag}`);
      // Back on the own subscription: the notice stays clear of the server list.
      await page.evaluate(() => {
        const e = window.__engine;
        e.set('disconnected', { mode: 'main', activeIndex: -1 });
        window.__fakeDesktop.answers['Vpn.connect'] = () => {
          e.set('connecting', { mode: 'main' });
          setTimeout(() => e.set('connected', { activeIndex: 1 }), 300);
          return null;
        };
        e.set('connected', { mode: 'backup', activeIndex: 0 });
      });
      await page.waitForSelector('.orv-vpn-toast');
      const overlap = await page.evaluate(() => {
        const t = document.querySelector('.orv-vpn-toast').getBoundingClientRect();
        return [...document.querySelectorAll('.orv-srv-column')].some((e) => {
          const b = e.getBoundingClientRect();
          return t.left < b.right && b.left < t.right && t.top < b.bottom && b.top < t.bottom;
        });
      });
      assert(!overlap, `${tag}: the notice covers the server column`);
      await shot(page, `vpn-toast-${tag}`);
      await context.close();
    }
  });
}

test('vpn: the service down without a backup VPN offers one retry, its message grey in both themes', async (world) => {
  await control(world, 'scenario', { failing: ['/cabinet/subscription', '/cabinet/subscription/connection-link'], backupUrl: '' });
  const colours = [];
  for (const colorScheme of ['dark', 'light']) {
    const { page, context } = await openPage(world, { colorScheme, storage: { 'orv-theme-mode': colorScheme } });
    await withEngine(page, context);
    await page.waitForSelector('.orv-trouble-action', { timeout: 20_000 });
    await page.setViewportSize({ width: 960, height: 640 });
    const retries = await page.$$eval('button', (b) => b.filter((x) => x.textContent.trim() === 'Повторить').length);
    assert(retries === 1, `${colorScheme}: one "Повторить", got ${retries}`);
    colours.push(await page.$eval('.orv-vpn-message p', (e) => getComputedStyle(e).color));
    await shot(page, `vpn-panel-down-${colorScheme}-ru`);
    await context.close();
  }
  const grey = (c) => {
    const [r, g, b] = c.match(/\d+/g).map(Number);
    return Math.max(r, g, b) - Math.min(r, g, b) < 40;
  };
  assert(colours.every(grey), 'the message is grey in both themes: ' + colours.join(' '));
});

// The looks of one screen in Russian, English, Arabic and Turkish, in both themes, at the
// window's default and smallest sizes, its map drawn clean; `ready` waits for what the screen
// must show.
const LOOKS = [];
for (const [lang, storage] of [
  ['ru', {}],
  ['en', { cabinet_language: 'en', cabinet_language_chosen: '1' }],
  ['ar', { cabinet_language: 'ar', cabinet_language_chosen: '1' }],
  ['tr', { cabinet_language: 'tr', cabinet_language_chosen: '1' }],
]) {
  for (const colorScheme of ['dark', 'light']) LOOKS.push([lang, colorScheme, storage]);
}
// One test per language and theme, so each stays well inside a test's time.
function looksTest(name, { scenario = {}, engine = {}, storage = {}, ready }) {
  for (const [lang, colorScheme, langStorage] of LOOKS) {
    test(`looks: ${name}, ${lang} ${colorScheme}`, async (world) => {
      await control(world, 'scenario', { languages: ['ru', 'en', 'ar', 'tr'], ...scenario });
      const o = await openPage(world, { colorScheme, timezoneId: 'Europe/Moscow', storage: { ...langStorage, ...storage, 'orv-theme-mode': colorScheme } });
      await withEngine(o.page, o.context, engine);
      for (const [width, height] of [
        [1280, 760],
        [960, 640],
      ]) {
        await o.page.setViewportSize({ width, height });
        await ready(o.page);
        await o.page.waitForTimeout(150);
        await shot(o.page, `${name}-${colorScheme}-${lang}-${width}`);
        const faults = await mapFaults(o.page);
        assert(faults.length === 0, `${lang} ${colorScheme} ${width}x${height}, the map: ${faults.join('; ')}`);
      }
      await o.context.close();
    });
  }
}

const pressed = async (page, key) => (await calls(page, key)).length;

test('vpn: a lapsed or missing plan names what is wrong, and its action opens the plan page', async (world) => {
  for (const [subscription, wantTitle, wantText, wantCell] of [
    [{ is_active: false, days_left: 0, end_date: new Date(Date.now() - 2 * 86400e3).toISOString() }, 'Тариф закончился', 'Продлите тариф', 'Срок действия закончился'],
    [null, 'Нет активного тарифа', 'нужен тариф', 'Нет активного тарифа'],
  ]) {
    await control(world, 'scenario', { subscription });
    const { page, context } = await openPage(world);
    await withEngine(page, context);
    await untilText(page, '.orv-vpn-status h1', wantTitle, 'the plan trouble');
    assert((await text(page, '.orv-vpn-message')).includes(wantText), 'what to do: ' + (await text(page, '.orv-vpn-message')));
    assert(!(await page.$('.orv-power')), 'no switch that cannot connect');
    const cell = await text(page, '[data-cell="plan"]');
    assert(cell.includes(wantCell) && !cell.includes('Осталось'), 'the plan cell says the plan is over: ' + cell);
    assert(!(await text(page, '.orv-vpn-page')).includes('Повторить'), 'no retry that cannot help');
    const action = await text(page, '.orv-trouble-action');
    assert(action === 'Открыть страницу тарифа', 'the action: ' + action);
    await page.click('.orv-trouble-action');
    await page.waitForSelector('[data-screen="subscription"]');
    assert((await pressed(page, 'Vpn.connect')) === 0, 'no connect was sent');
    await context.close();
  }
});
looksTest('vpn-plan-ended', { scenario: { subscription: { is_active: false, days_left: 0 } }, ready: (p) => p.waitForSelector('.orv-trouble-action') });
looksTest('vpn-no-plan', { scenario: { subscription: null }, ready: (p) => p.waitForSelector('.orv-trouble-action') });

test('vpn: with the engine absent the list trouble names the service and how to start it', async (world) => {
  const { page, context } = await openPage(world);
  await withEngine(page, context, { absent: true });
  await untilText(page, '.orv-vpn-status h1', 'Служба VPN не запущена', 'the service trouble');
  const msg = await text(page, '.orv-vpn-message');
  assert(msg.includes('sudo systemctl start orvantide-vpn'), 'the remedy: ' + msg);
  assert(!/интернет/i.test(msg), 'not an internet problem: ' + msg);
  assert((await requestLog(world)).filter((r) => r.path === '/api/cabinet/notifications/rescue').length === 0, 'no rescue asked for while the engine is away');
  // The retry fails the same way while the service is away, and works once it runs.
  const lists = await pressed(page, 'Vpn.listServers');
  await page.click('.orv-trouble-action');
  await waitFor(async () => (await pressed(page, 'Vpn.listServers')) === lists + 1, { what: 'the retry' });
  await untilText(page, '.orv-vpn-status h1', 'Служба VPN не запущена');
  await page.evaluate(() => (window.__engine.absent = false));
  await page.click('.orv-trouble-action');
  await page.waitForSelector('.orv-srv-main[data-index="1"]');
  await untilText(page, '.orv-vpn-status h1', 'Не подключено');
  assert(await page.$('.orv-power'), 'the switch is back');
  await context.close();
});
looksTest('vpn-service-down', { engine: { absent: true }, ready: (p) => p.waitForSelector('.orv-trouble-action') });

test('vpn: a subscription that answers 404 or refuses is not called an internet problem', async (world) => {
  for (const [error, want] of [
    [{ message: 'Подписка вернула HTTP 404', code: 'failed' }, 'Сервер подписки отказал'],
    [{ message: 'Подписка вернула HTTP 403', code: 'failed' }, 'Сервер подписки отказал'],
    [{ message: 'Failed to connect: connection refused', code: 'failed' }, 'Сервер подписки сейчас не работает'],
    [{ message: 'DNS: unable to resolve host', code: 'failed' }, 'Проверьте интернет'],
  ]) {
    const { page, context } = await openPage(world);
    await withEngine(page, context, { listFails: 9, listError: error });
    await untilText(page, '.orv-vpn-status h1', 'Не удалось получить серверы', 'the list trouble');
    const msg = await text(page, '.orv-vpn-message p');
    assert(msg.includes(want), `${error.message}: ${msg}`);
    if (!want.includes('интернет')) assert(!/интернет/i.test(msg), `${error.message}: not an internet problem: ${msg}`);
    await page.click('.orv-vpn-message .orv-link-button');
    assert((await text(page, '.orv-vpn-raw')).includes(error.message), 'the engine\'s words behind the details');
    await context.close();
  }
});

test('vpn: the automatic connect at start goes to the server the screen names, after the settings moved the pick', async (world) => {
  for (const [stored, autoFastestServer, wantIndex, wantSub] of [
    [{ auto: false, index: 0, name: '🇳🇱 Amsterdam' }, true, -1, 'Подключаемся автоматически к самому быстрому серверу…'],
    [{ auto: true, index: 2 }, false, 2, 'Подключаемся автоматически к выбранному серверу…'],
  ]) {
    const { page, context } = await openPage(world, { storage: { 'orv-server-pick': JSON.stringify(stored) } });
    await withEngine(page, context, { hold: true, behavior: { autoConnectOnAppStart: true, autoFastestServer } });
    const c = await waitFor(async () => (await calls(page, 'Vpn.connect')).at(-1), { what: 'the automatic connect' });
    await untilText(page, '.orv-vpn-sub', wantSub);
    assert(c.args.options.index === wantIndex, `the connect asks for ${wantIndex}: ${JSON.stringify(c.args.options)}`);
    const pick = JSON.parse(await page.evaluate(() => localStorage.getItem('orv-server-pick')));
    assert(pick.auto === (wantIndex === -1), 'the pick the screen keeps: ' + JSON.stringify(pick));
    if (wantIndex >= 0) assert((await country(page)).includes('Финляндия'), 'the chosen country: ' + (await country(page)));
    assert((await calls(page, 'Vpn.connect')).length === 1, 'one automatic connect');
    await context.close();
  }
});

const LONG_ERROR = 'core: outbound 3 (Амстердам) could not be started: invalid stream settings: unknown transport "xhttp-split" with mode "stream-up", padding 100-1000, no fallback configured for this server';

// Opens the failed connect's message and its details; the switch's place is returned.
async function openDetails(page) {
  if (!(await page.$('.orv-vpn-message'))) {
    await page.click('.orv-power');
    await page.waitForSelector('.orv-vpn-message');
  }
  if (!(await page.$('.orv-vpn-message code'))) await page.click('.orv-vpn-message .orv-link-button');
  await page.waitForSelector('.orv-vpn-message code');
}

test('vpn: long messages and their details are readable whole, copyable, and the switch stays put', async (world) => {
  for (const [lang, storage] of [
    ['ru', {}],
    ['de', { cabinet_language: 'de', cabinet_language_chosen: '1' }],
  ]) {
    for (const error of [{ message: 'The Orvantide VPN service is not running', code: 'service_unavailable' }, { message: LONG_ERROR, code: 'failed' }]) {
      const { page, context } = await openPage(world, { storage });
      await withEngine(page, context, { connectError: error });
      await page.evaluate(() => {
        window.__copied = [];
        navigator.clipboard.writeText = async (t) => void window.__copied.push(t);
      });
      for (const [width, height] of [
        [1280, 760],
        [960, 640],
      ]) {
        const where = `${lang} ${width} ${error.code}`;
        await page.setViewportSize({ width, height });
        await page.waitForSelector('.orv-power');
        const before = await page.$eval('.orv-power', (e) => e.getBoundingClientRect().top);
        if (!(await page.$('.orv-vpn-message'))) {
          await page.click('.orv-power');
          await page.waitForSelector('.orv-vpn-message');
        }
        if (await page.$('.orv-vpn-message code')) await page.click('.orv-vpn-message .orv-link-button');
        await page.$eval('.orv-vpn-message', (box) => (box.scrollTop = 0));
        const first = await page.$eval('.orv-vpn-message', (box) => box.querySelector('p').getBoundingClientRect().top - box.getBoundingClientRect().top);
        assert(first >= -0.5, `${where}: the first line starts inside the box (${first})`);
        await openDetails(page);
        const m = await page.$eval('.orv-vpn-message', (box) => {
          const b = box.getBoundingClientRect();
          const first = box.querySelector('p').getBoundingClientRect();
          return { overflows: box.scrollHeight > box.clientHeight + 1, cue: box.className, firstTop: first.top, boxTop: b.top };
        });
        assert(!m.overflows || m.cue.includes('is-more'), `${where}: a text longer than its box shows that it goes on: ${m.cue}`);
        // The opened details are brought into the box's view, whole.
        const seen = await page.$eval('.orv-vpn-message', (box) => {
          const b = box.getBoundingClientRect();
          const c = box.querySelector('code').getBoundingClientRect();
          return c.top >= b.top - 0.5 && (c.bottom <= b.bottom + 0.5 || c.height > b.height);
        });
        assert(seen, `${where}: the details are in view`);
        // Scrolling reaches the end of the text.
        const end = await page.$eval('.orv-vpn-message', (box) => {
          box.scrollTop = box.scrollHeight;
          const b = box.getBoundingClientRect();
          const c = box.querySelector('code').getBoundingClientRect();
          return c.bottom <= b.bottom + 1.5 || JSON.stringify({ c: c.bottom, b: b.bottom, sh: box.scrollHeight, ch: box.clientHeight, st: box.scrollTop, where: box.parentElement.getBoundingClientRect().height });
        });
        assert(end === true, `${where}: the end of the details can be scrolled to ${end}`);
        const after = await page.$eval('.orv-power', (e) => e.getBoundingClientRect().top);
        assert(Math.abs(after - before) < 1, `${where}: the switch moved ${after - before} px`);
        await page.click('[data-testid="details-copy"]');
        await waitFor(() => page.evaluate((want) => window.__copied.at(-1) === want, error.message), { what: `${where}: the details copied` });
        await shot(page, `vpn-details-dark-${lang}-${width}-${error.code}`);
      }
      await context.close();
    }
  }
});
looksTest('vpn-error-details', { engine: { connectError: { message: LONG_ERROR, code: 'failed' } }, ready: openDetails });

test('vpn: smaller lines: only broken servers, a server without a flag, a plan without a name, Arabic lists', async (world) => {
  // Only servers that cannot be used: nothing to pick, nothing was searched for.
  let o = await openPage(world);
  await withEngine(o.page, o.context, {
    servers: [
      { index: 0, name: 'Broken one', protocol: 'vless', stub: true },
      { index: 1, name: 'Broken two', protocol: 'vless', stub: true },
    ],
    pings: [],
  });
  await untilText(o.page, '.orv-srv-empty p', 'Нет доступных серверов', 'the list of broken servers');
  const list = await text(o.page, '.orv-srv-list');
  assert(!list.includes('Ничего не нашлось') && !list.includes('Измеряем задержку'), 'no search result and no latency talk: ' + list);
  await o.context.close();

  // A server without a flag is named once: the country line, then its latency.
  o = await openPage(world);
  await withEngine(o.page, o.context, { servers: [{ index: 0, name: 'Test SOCKS', protocol: 'socks', stub: false }], pings: [{ index: 0, latencyMs: 5, kind: 'probe' }] });
  await untilText(o.page, '.orv-vpn-sub', '5 мс', 'the flagless server line');
  assert((await country(o.page)) === 'Test SOCKS', 'the name once: ' + (await country(o.page)));
  await o.context.close();

  // A plan without a name, in English; the facts of a plan in Arabic.
  await control(world, 'scenario', { subscription: { tariff_name: '' } });
  o = await openPage(world, { locale: 'en-US', storage: { cabinet_language: 'en', cabinet_language_chosen: '1' } });
  await o.page.waitForSelector('.orv-rail');
  await o.page.click('.orv-rail li:nth-child(2) button');
  await o.page.waitForSelector('[data-screen="subscription"] .orv-lead');
  const lead = await text(o.page, '[data-screen="subscription"] .orv-lead');
  assert(/^Your plan is active until /.test(lead), 'the lead of a plan without a name: ' + lead);
  await o.context.close();
  o = await openPage(world, { storage: { cabinet_language: 'ar', cabinet_language_chosen: '1' } });
  await o.page.waitForSelector('.orv-rail');
  await o.page.click('.orv-rail li:nth-child(2) button');
  await o.page.waitForSelector('[data-screen="subscription"] .orv-muted');
  const facts = await o.page.$$eval('[data-screen="subscription"] .orv-muted', (e) => e.map((x) => x.textContent).join(' | '));
  assert(facts.includes('\u060c') && !/[^\s], /.test(facts.replace(/\d, \d/g, '')), 'Arabic facts joined with the Arabic comma: ' + facts);
  await o.context.close();
});

test('vpn: at 960x640 the titles wrap as words do: no ellipsis alone, the dead-tunnel title in two lines', async (world) => {
  for (const [lang, storage] of [
    ['ru', {}],
    ['en', { cabinet_language: 'en', cabinet_language_chosen: '1' }],
    ['de', { cabinet_language: 'de', cabinet_language_chosen: '1' }],
  ]) {
    const { page, context } = await openPage(world, { viewport: { width: 960, height: 640 }, storage });
    await withEngine(page, context);
    await page.click('.orv-power');
    await page.waitForSelector('.orv-power.tone-on');
    const lines = () =>
      page.$eval('.orv-vpn-status h1', (h) => {
        const r = document.createRange();
        r.selectNodeContents(h);
        const tops = new Set([...r.getClientRects()].map((b) => Math.round(b.top)));
        const words = h.textContent.split(/\s+/);
        return { lines: tops.size, text: h.textContent, words: words.length };
      });
    await emit(page, 'state', { state: 'reconnecting', error: null, activeIndex: 0, mode: 'main' });
    await waitFor(async () => (await lines()).text.endsWith('…'), { what: 'the reconnecting title' });
    let l = await lines();
    assert(l.lines <= l.words, `${lang}: "${l.text}" takes ${l.lines} lines for ${l.words} words`);
    await shot(page, `vpn-reconnecting-dark-${lang}-960`);
    await emit(page, 'state', { state: 'connected', error: null, activeIndex: 0, mode: 'main' });
    await emit(page, 'health', { event: 'all-dead-wait', detail: '120000', activeIndex: 0 });
    await page.waitForSelector('.orv-vpn-status.tone-warn');
    l = await lines();
    assert(l.lines <= 2, `${lang}: the dead-tunnel title "${l.text}" takes ${l.lines} lines`);
    await shot(page, `vpn-dead-tunnel-dark-${lang}-960`);
    await context.close();
  }
});
