// Browser flows of the front end against the fake account service.
import { assert, calls, control, openPage, requestLog, run, shot, test, waitFor } from './harness.mjs';
import './account.mjs';

const frame = (page) => page.waitForSelector('.orv-rail', { timeout: 10_000 });

test('first start signs in by device and shows the frame', async (world) => {
  const { page, context } = await openPage(world);
  await frame(page);
  await waitFor(async () => (await calls(page, 'Desktop.ready')).length === 1, { what: 'ready' });
  const log = await requestLog(world);
  const session = log.filter((r) => r.path === '/api/cabinet/auth/device/session');
  assert(session.length === 1, 'one device session, got ' + session.length);
  const deviceId = session[0].body.device_id;
  assert(deviceId.startsWith('dev-browser-test-'), 'device id sent');
  assert(!('authorization' in session[0].headers), 'no bearer on the session call');
  const me = log.find((r) => r.path === '/api/cabinet/subscription/connection-link');
  assert(me && me.headers.authorization?.startsWith('Bearer '), 'bearer on private calls');
  assert(me.headers['x-device-id'] === deviceId, 'device header');
  assert(me.headers['x-cabinet-language'] === 'ru', 'language header');
  assert((await calls(page, 'Desktop.launchInfo')).length === 1, 'launchInfo once');
  const tray = await calls(page, 'Desktop.setTrayLabels');
  assert(tray.length >= 1 && tray[0].args.options.labels.quit === 'Выйти', 'tray labels in Russian');
  const labels = await calls(page, 'Vpn.setLabels');
  assert(labels.length >= 1 && Object.keys(labels[0].args.options.labels).length === 16, 'sixteen tunnel labels');
  assert((await page.evaluate(() => document.documentElement.className)).includes('orv-desktop'), 'desktop class');
  // A second wait: "ready" stays one.
  await page.waitForTimeout(300);
  assert((await calls(page, 'Desktop.ready')).length === 1, 'ready exactly once');
  await shot(page, 'vpn-dark-ru');
  await context.close();
});

test('light theme and English', async (world) => {
  const { page, context } = await openPage(world, {
    colorScheme: 'light',
    locale: 'en-US',
    storage: { 'orv-theme-mode': 'system', cabinet_language: 'en' },
  });
  await frame(page);
  assert(await page.evaluate(() => document.documentElement.classList.contains('light')), 'light class');
  assert((await page.textContent('.orv-rail')).includes('Devices'), 'English rail');
  const tray = await calls(page, 'Desktop.setTrayLabels');
  assert(tray.at(-1).args.options.labels.open === 'Open Orvantide VPN', 'English tray labels');
  await shot(page, 'vpn-light-en');
  await context.close();
});

test('a right-to-left language lays the page out from the right before the first paint', async (world) => {
  const { page, context } = await openPage(world, { storage: { cabinet_language: 'ar', cabinet_language_chosen: '1' } });
  const dir = await page.evaluate(() => document.documentElement.dir);
  assert(dir === 'rtl', 'dir rtl, got ' + dir);
  await frame(page);
  const rail = await page.$eval('.orv-rail', (e) => e.getBoundingClientRect().left);
  assert(rail > 500, 'rail on the right, left=' + rail);
  await shot(page, 'vpn-dark-ar');
  await context.close();
});

test('language sheet switches to an RTL language and back', async (world) => {
  const { page, context } = await openPage(world, { locale: 'ru-RU' });
  await frame(page);
  await page.click('.orv-lang-button');
  await page.waitForSelector('.orv-lang-sheet');
  await shot(page, 'language-sheet-dark-ru');
  await page.fill('.orv-search input', 'фарси');
  const none = await page.textContent('.orv-lang-sheet');
  assert(none.includes('Ничего не найдено'), 'empty result text');
  await page.fill('.orv-search input', 'pers');
  await page.click('.orv-lang-item[lang="fa"]');
  await waitFor(() => page.evaluate(() => document.documentElement.dir === 'rtl'), { what: 'rtl' });
  assert((await page.evaluate(() => localStorage.getItem('cabinet_language'))) === 'fa', 'stored');
  assert((await page.evaluate(() => localStorage.getItem('cabinet_language_chosen'))) === '1', 'chosen');
  const patch = await waitFor(
    async () => {
      const p = (await requestLog(world)).filter((r) => r.path === '/api/cabinet/info/user/language');
      return p.length > 0 && p;
    },
    { what: 'the language sent to the account' },
  );
  assert(patch.length === 1 && patch[0].body.language === 'fa', 'language sent once: ' + JSON.stringify(patch.map((p) => p.body)));
  await page.keyboard.press('Escape');
  await context.close();
});

for (const [status, selector, name] of [
  [409, '[data-screen="linked"]', 'linked'],
  [403, '.orv-gate-icon.is-refused', 'refused-403'],
  [404, '.orv-gate-icon.is-refused', 'refused-404'],
  [500, '.orv-gate-icon:not(.is-refused)', 'offline-500'],
]) {
  test(`device session ${status} shows the ${name} screen`, async (world) => {
    await control(world, 'scenario', { deviceSession: status });
    const { page, context } = await openPage(world);
    await page.waitForSelector(selector);
    assert((await page.$('.orv-rail')) === null, 'no frame');
    await waitFor(async () => (await calls(page, 'Desktop.ready')).length === 1, { what: 'ready' });
    if (status !== 404) await shot(page, `gate-${name}-dark-ru`);
    await context.close();
  });
}

test('offline at start goes to the offline screen without a request, and signs in once back', async (world) => {
  // A browser that reports no network from the start, and a service that cannot be reached.
  await control(world, 'scenario', { health: 503 });
  const ctx = await world.browser.newContext({ viewport: { width: 1100, height: 720 }, colorScheme: 'light' });
  await ctx.addInitScript(() => {
    Object.defineProperty(Navigator.prototype, 'onLine', { get: () => window.__online === true });
  });
  await ctx.addInitScript({ path: new URL('./fake-desktop.js', import.meta.url).pathname });
  const p = await ctx.newPage();
  await control(world, 'clear-log');
  await p.goto(world.svc.url + '/');
  await p.waitForSelector('.orv-gate-icon');
  const log = await requestLog(world);
  assert(!log.some((r) => r.path === '/api/cabinet/auth/device/session'), 'no device session while offline');
  await shot(p, 'gate-offline-light-ru');
  await p.evaluate(() => {
    window.__online = true;
    window.dispatchEvent(new Event('online'));
  });
  await p.waitForSelector('.orv-rail');
  await ctx.close();
});

test('an expired token is refreshed exactly once for the parallel calls at start', async (world) => {
  const { page, context } = await openPage(world);
  await frame(page);
  const user = await page.evaluate(() => JSON.parse(localStorage.getItem('cabinet-auth')).state.user);
  assert(user && user.id, 'user persisted');
  const { access_token } = await control(world, 'token', { userId: user.id, ttl: -60 });
  // Leave the page first: it writes its cache as it goes.
  await page.goto(world.svc.url + '/__fake/log');
  await page.evaluate((t) => {
    sessionStorage.setItem('access_token', t);
    localStorage.removeItem('orv-query-cache');
  }, access_token);
  await control(world, 'clear-log');
  await page.goto(world.svc.url + '/');
  await frame(page);
  await waitFor(async () => (await requestLog(world)).filter((r) => r.headers.authorization).length >= 5, {
    what: 'five authorised calls',
  });
  const log = await requestLog(world);
  const refreshes = log.filter((r) => r.path === '/api/cabinet/auth/refresh');
  assert(refreshes.length === 1, 'one refresh, got ' + refreshes.length);
  const authed = log.filter((r) => r.headers.authorization);
  assert(authed.every((r) => r.headers.authorization !== 'Bearer ' + access_token), 'no call with the expired token');
  assert(!log.some((r) => r.path === '/api/cabinet/auth/device/session'), 'no new device session');
  await context.close();
});

test('a refused refresh clears the tokens and signs the device in again', async (world) => {
  const { page, context } = await openPage(world);
  await frame(page);
  const user = await page.evaluate(() => JSON.parse(localStorage.getItem('cabinet-auth')).state.user);
  const { access_token } = await control(world, 'token', { userId: user.id, ttl: -60 });
  await page.evaluate((t) => sessionStorage.setItem('access_token', t), access_token);
  await control(world, 'scenario', { refusedRefresh: true });
  await control(world, 'clear-log');
  await page.reload();
  await waitFor(async () => (await requestLog(world)).some((r) => r.path === '/api/cabinet/auth/device/session'), {
    what: 'a new device session',
  });
  await frame(page);
  await context.close();
});

test('launch info failing still renders, and the window buttons reach the program', async (world) => {
  const { page, context } = await openPage(world, { config: { failLaunchInfo: true } });
  await frame(page);
  await page.click('button[aria-label="Свернуть"]');
  await page.click('button[aria-label="Закрыть"]');
  await page.dblclick('.orv-titlebar-fill');
  const cmds = (await page.evaluate(() => window.__fakeDesktop.calls.map((c) => c.cmd))).filter((c) =>
    c.startsWith('window|'),
  );
  for (const c of ['window|minimize', 'window|close', 'window|toggle_maximize']) assert(cmds.includes(c), 'sent ' + c);
  await context.close();
});

test('update item: offered, installing with progress, failed', async (world) => {
  const { page, context } = await openPage(world);
  await frame(page);
  await page.evaluate(() => window.__fakeDesktop.emit('Desktop', 'updateAvailable', { version: '0.2.0' }));
  await page.waitForSelector('.orv-update.is-ready');
  await shot(page, 'update-ready-dark-ru');
  await page.click('.orv-update');
  await page.evaluate(() => window.__fakeDesktop.emit('Desktop', 'updateProgress', { downloaded: 512, total: 1024 }));
  await waitFor(async () => (await page.textContent('.orv-update')).includes('50%'), { what: '50%' });
  await page.evaluate(() => window.__fakeDesktop.emit('Desktop', 'updateAvailable', { version: '0.3.0' }));
  assert(await page.$('.orv-update.is-installing'), 'still installing');
  await context.close();
});

test('the VPN switch connects through the engine, shows the session and disconnects', async (world) => {
  const { page, context } = await openPage(world);
  await frame(page);
  await page.waitForSelector('.orv-power');
  await shot(page, 'vpn-off-dark-ru');
  await page.evaluate(() => {
    localStorage.setItem('orv-servers', JSON.stringify({
      url: 'https://sub.orvantide.com/s/demo-token',
      at: Date.now(),
      servers: [{ index: 0, name: '🇳🇱 Amsterdam', protocol: 'vless' }],
    }));
    const fd = window.__fakeDesktop;
    fd.answers['Vpn.connect'] = () => {
      fd.emit('Vpn', 'state', { state: 'connecting', error: null, activeIndex: -1, mode: 'main' });
      setTimeout(() => fd.emit('Vpn', 'state', { state: 'connected', error: null, activeIndex: 0, mode: 'main' }), 300);
      return null;
    };
    fd.answers['Vpn.disconnect'] = () => {
      setTimeout(() => fd.emit('Vpn', 'state', { state: 'disconnected', error: null, activeIndex: -1, mode: 'main' }), 100);
      return null;
    };
  });
  await page.click('.orv-power');
  const connect = await calls(page, 'Vpn.connect');
  assert(connect[0].args.options.subscriptionUrl === 'https://sub.orvantide.com/s/demo-token', 'the account link');
  assert(connect[0].args.options.index === -1 && connect[0].args.options.mode === 'main', 'automatic pick, main mode');
  await page.waitForSelector('.orv-power.tone-on');
  for (let i = 1; i <= 4; i++) {
    await page.evaluate((i) => {
      window.__fakeDesktop.emit('Vpn', 'stats', { downlink: 250000 * i, uplink: 40000 * i, downTotal: 3e6 * i, upTotal: 4e5 * i });
    }, i);
    await page.waitForTimeout(1000);
  }
  const dock = await page.textContent('.orv-dock');
  assert(/Мбит\/с/.test(dock) && /МБ/.test(dock), 'speed and totals in the dock: ' + dock);
  assert(await page.$('.orv-rail .orv-dot.tone-on'), 'the rail dot is on');
  assert(dock.includes('VLESS'), 'the protocol of the server in use');
  assert((await page.textContent('.orv-vpn-country')).includes('Нидерланды'), 'the country of the server in use');
  assert((await page.textContent('.orv-vpn-sub')).includes('Амстердам'), 'the city of the server in use');
  await shot(page, 'vpn-on-dark-ru');
  await page.click('.orv-power');
  await page.waitForSelector('.orv-power.tone-off');
  assert((await calls(page, 'Vpn.disconnect')).length === 1, 'one disconnect');
  assert((await page.textContent('.orv-dock')).includes('Прошлый сеанс'), 'last session shown');
  await context.close();
});

test('a failed connect shows the error with its details; the tray toggle connects', async (world) => {
  const { page, context } = await openPage(world, { colorScheme: 'light', locale: 'en-US', storage: { cabinet_language: 'en' } });
  await frame(page);
  await page.waitForSelector('.orv-power');
  await page.evaluate(() => {
    window.__fakeDesktop.answers['Vpn.connect'] = () => {
      throw { message: 'The Orvantide VPN service is not running', code: 'service_unavailable' };
    };
  });
  await page.evaluate(() => window.__fakeDesktop.emit('Desktop', 'trayToggle', {}));
  await page.waitForSelector('.orv-vpn-message');
  assert((await page.textContent('.orv-vpn-message')).includes("The Orvantide VPN service isn't running"), 'what is wrong, in English');
  await page.click('.orv-link-button');
  assert((await page.textContent('.orv-vpn-raw')).includes('service is not running'), 'raw text behind details');
  await shot(page, 'vpn-error-light-en');
  await context.close();
});

test('the offline screen connects with the saved link, then offers the backup VPN', async (world) => {
  await control(world, 'scenario', { deviceSession: 500 });
  const saved = JSON.stringify({ url: 'https://sub.orvantide.com/s/saved', at: Date.now(), servers: [] });
  const { page, context } = await openPage(world, { storage: { 'orv-servers': saved } });
  await page.waitForSelector('[data-kind="own"].is-primary');
  assert(!(await page.$('[data-kind="backup"]')), 'no backup button before the own attempt');
  await page.evaluate(() => {
    window.__fakeDesktop.answers['Vpn.connect'] = (o) => {
      if (o.mode !== 'backup') throw { message: 'dial tcp: connection refused' };
      return null;
    };
  });
  await page.click('[data-kind="own"]');
  await page.waitForSelector('[data-kind="backup"]');
  await shot(page, 'gate-offline-backup-dark-ru');
  await page.click('[data-kind="backup"]');
  const c = await waitFor(async () => {
    const all = await calls(page, 'Vpn.connect');
    return all.length === 2 && all;
  }, { what: 'two connects' });
  assert(c[0].args.options.subscriptionUrl === 'https://sub.orvantide.com/s/saved', 'own link first');
  assert(c[1].args.options.mode === 'backup' && c[1].args.options.subscriptionUrl === 'https://backup.orvantide.com/s/backup', 'backup link');
  await context.close();
});

await import('./settings.flows.mjs');
await import('./servers.flows.mjs');
await import('./vpn.flows.mjs');
await import('./languages.flows.mjs');
await import('./signin.flows.mjs');
await import('./details.flows.mjs');
await run();
