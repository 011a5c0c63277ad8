// Browser flows of what the user reads on the account, settings and sign-in screens: the ways
// out of the refused and engine-down screens, the save failure, the merge cards, the history,
// the device kinds, one token refresh for late 401s and the update item's tooltip.
import { assert, calls, control, openPage, requestLog, shot, test, waitFor } from './harness.mjs';

const looks = [
  { tag: 'dark-ru', opts: {} },
  { tag: 'light-en', opts: { colorScheme: 'light', locale: 'en-US', storage: { 'orv-theme-mode': 'system', cabinet_language: 'en' } } },
  { tag: 'dark-ar', opts: { storage: { cabinet_language: 'ar', cabinet_language_chosen: '1' } } },
  { tag: 'light-de', opts: { colorScheme: 'light', locale: 'de-DE', storage: { 'orv-theme-mode': 'light', cabinet_language: 'de', cabinet_language_chosen: '1' } } },
];
const sizes = [
  { tag: '1280', viewport: { width: 1280, height: 760 } },
  { tag: '960', viewport: { width: 960, height: 640 } },
];

const RAIL = { subscription: 2, balance: 3, devices: 4, friends: 5, profile: 6 };
const go = async (page, name) => {
  await page.click(`.orv-rail li:nth-child(${RAIL[name]}) button`);
  await page.waitForSelector(`[data-screen="${name}"]`);
};
const answer = (page, key, value) =>
  page.evaluate(([k, v]) => {
    window.__fakeDesktop.answers[k] = () => v;
  }, [key, value]);
const fail = (page, key, error) =>
  page.evaluate(([k, e]) => {
    window.__fakeDesktop.answers[k] = () => {
      throw e;
    };
  }, [key, error]);
const text = async (page, sel) => ((await page.textContent(sel)) ?? '').replace(/[\u00a0\u202f]/g, ' ');
const RAW_KEY = /(^|[^a-z])app\.(auth|merge|shell|offline|settings|vpn|desktop|connect)\./;
const noRawKeys = async (page, where) => {
  const body = await page.textContent('body');
  assert(!RAW_KEY.test(body), `${where}: raw key on screen: ${body.slice(0, 300)}`);
};

// 1. The refused device is asked to sign in, and can.

for (const { tag, opts } of looks) {
  test(`details: the refused screen offers sign-in (${tag})`, async (world) => {
    await control(world, 'scenario', { deviceSession: 403 });
    for (const size of sizes) {
      const { page, context } = await openPage(world, { ...opts, viewport: size.viewport });
      await page.waitForSelector('[data-screen="refused"] [data-kind="signin"].is-primary');
      await noRawKeys(page, 'refused screen');
      await shot(page, `gate-refused-${tag}-${size.tag}`);
      await page.click('[data-kind="signin"]');
      await page.waitForSelector('.orv-signin-sheet [data-signin="login"]');
      await page.waitForSelector('.orv-signin-sheet [data-tg="waiting"]');
      await noRawKeys(page, 'sign-in sheet over the refused screen');
      await page.waitForSelector('.orv-oauth[data-provider="vk"] svg');
      assert((await page.$$('.orv-oauth svg text')).length === 0, 'provider marks are drawn, not letters');
      const marks = await page.$$eval('.orv-oauth svg', (e) => e.map((x) => x.dataset.mark));
      assert(new Set(marks).size === marks.length && !marks.includes('other'), 'a distinct mark each: ' + marks.join());
      await shot(page, `gate-refused-signin-${tag}-${size.tag}`);
      await context.close();
    }
  });
}

test('details: from the refused screen, an e-mail sign-in opens the frame without the sheet', async (world) => {
  await control(world, 'scenario', { deviceSession: 403 });
  const { page, context } = await openPage(world);
  await page.waitForSelector('[data-screen="refused"]');
  assert((await text(page, '[data-kind="signin"]')) === 'Войти', 'the sign-in button reads "Войти"');
  const kinds = await page.$$eval('.orv-gate-buttons button', (b) => b.map((x) => x.dataset.kind));
  assert(kinds[0] === 'signin' && kinds.at(-1) === 'retry', 'sign-in first, retry last: ' + kinds.join());
  await page.click('[data-kind="signin"]');
  await page.click('[data-email-toggle]');
  await page.fill('input[name="email"]', 'anna@example.com');
  await page.fill('input[name="password"]', 'correct-horse');
  await page.click('[data-email-submit]');
  await page.waitForSelector('.orv-rail');
  await page.waitForTimeout(300);
  assert(!(await page.$('.orv-signin-sheet')), 'the sheet is gone once signed in');
  assert(!(await page.$('[data-screen="refused"]')), 'the refused screen is gone');
  // Closing the sheet without signing in leaves the refused screen as it was.
  await context.close();
  const second = await openPage(world);
  await second.page.click('[data-kind="signin"]');
  await second.page.waitForSelector('.orv-signin-sheet');
  await second.page.keyboard.press('Escape');
  await second.page.waitForSelector('.orv-signin-sheet', { state: 'detached' });
  assert(await second.page.$('[data-screen="refused"] [data-kind="signin"]'), 'back on the refused screen');
  await second.context.close();
});

// 1. The engine is not running: say so and how to start it; the raw text behind the toggle.

for (const { tag, opts } of looks) {
  test(`details: the VPN screen tells how to start a service that is not running (${tag})`, async (world) => {
    const { page, context } = await openPage(world, opts);
    await page.waitForSelector('.orv-power');
    await fail(page, 'Vpn.connect', { message: 'The Orvantide VPN service is not running', code: 'service_unavailable' });
    await page.evaluate(() => window.__fakeDesktop.emit('Desktop', 'trayToggle', {}));
    await page.waitForSelector('.orv-vpn-message');
    const msg = await text(page, '.orv-vpn-message p');
    assert(msg.includes('sudo systemctl start orvantide-vpn'), 'the command to start it: ' + msg);
    if (tag === 'dark-ru') assert(msg.startsWith('Служба Orvantide VPN не запущена'), 'in Russian: ' + msg);
    if (tag === 'light-en') assert(msg.startsWith("The Orvantide VPN service isn't running"), 'in English: ' + msg);
    assert(!msg.includes('is not running'), 'not the raw English line up front');
    await page.click('.orv-vpn-message .orv-link-button');
    assert((await text(page, '.orv-vpn-raw')).includes('The Orvantide VPN service is not running'), 'raw text behind the toggle');
    await noRawKeys(page, 'engine-down message');
    await shot(page, `vpn-service-down-${tag}`);
    await page.setViewportSize({ width: 960, height: 640 });
    await shot(page, `vpn-service-down-${tag}-960`);
    await context.close();
  });
}

test('details: the offline screen tells how to start a service that is not running', async (world) => {
  await control(world, 'scenario', { deviceSession: 500 });
  const saved = JSON.stringify({ url: 'https://sub.orvantide.com/s/saved', at: Date.now(), servers: [] });
  for (const { tag, opts } of looks) {
    const { page, context } = await openPage(world, { ...opts, storage: { ...(opts.storage ?? {}), 'orv-servers': saved } });
    await page.waitForSelector('[data-kind="own"].is-primary');
    await fail(page, 'Vpn.connect', { message: 'The Orvantide VPN service is not running', code: 'service_unavailable' });
    await page.click('[data-kind="own"]');
    await page.waitForSelector('.orv-gate-alert');
    const alert = await text(page, '.orv-gate-alert');
    assert(alert.includes('sudo systemctl start orvantide-vpn'), 'how to start it: ' + alert);
    if (tag === 'dark-ru') assert(alert.startsWith('Служба Orvantide VPN не запущена'), 'in Russian: ' + alert);
    await shot(page, `gate-offline-service-down-${tag}`);
    await context.close();
  }
});

// 2. A failed save says the change was not applied; a failed load keeps its own text.

const doc = {
  version: 1,
  routing: { profile: 'auto', quic: 'panel', bypassLan: true, proxyList: [], directList: [], blockList: [] },
  dns: { mode: 'panel', servers: [], tunnelDns: ['1.1.1.1', '8.8.8.8'], forceThroughVpn: true },
  apps: { mode: 'off', packages: [] },
  behavior: { autoConnectOnAppStart: false, autoConnectOnBoot: false, autoFastestServer: false },
  advanced: { ipv6: true, mtu: 8500, sniffing: true, sniffRouteOnly: false, allowBypass: false },
};
const caps = { perApp: false, bootAutoConnect: true, quickTile: false, alwaysOnHint: false, mtu: true, ipv6Toggle: true };

async function openSettings(page) {
  await page.click('.orv-rail-item:has-text("Настройки"), .orv-rail-item:has-text("Settings"), .orv-rail-item:has-text("الإعدادات"), .orv-rail-item:has-text("Einstellungen")');
  await page.waitForSelector('.orv-settings[data-route="root"] [data-testid="row-advanced"]');
}

for (const { tag, opts } of looks) {
  test(`details: settings tell a failed save from a failed load (${tag})`, async (world) => {
    const { page, context } = await openPage(world, opts);
    await page.waitForSelector('.orv-rail');
    await answer(page, 'Vpn.getSettings', { settings: doc, capabilities: caps });
    await fail(page, 'Vpn.setSettings', { message: 'engine busy', code: 'failed' });
    await openSettings(page);
    await page.click('[data-testid="sw-autostart"]');
    await page.waitForSelector('.orv-set-error.is-banner');
    const banner = await text(page, '.orv-set-error.is-banner');
    assert(banner.includes('engine busy'), 'the engine text: ' + banner);
    if (tag === 'dark-ru') {
      assert(banner === 'Не удалось сохранить изменение: engine busy. Настройки остались прежними.', 'save text: ' + banner);
    }
    if (tag === 'light-en') assert(banner === "Couldn't save the change: engine busy. Your settings stay as they were.", 'save text: ' + banner);
    assert(!(await page.isChecked('[data-testid="sw-autostart"]')), 'the switch is back off');
    await noRawKeys(page, 'settings save error');
    await shot(page, `settings-save-failed-${tag}`);
    await page.setViewportSize({ width: 960, height: 640 });
    await shot(page, `settings-save-failed-${tag}-960`);
    await page.setViewportSize({ width: 1280, height: 760 });
    await shot(page, `settings-save-failed-${tag}-1280`);
    // A later successful save clears the line.
    await answer(page, 'Vpn.setSettings', { settings: { ...doc, behavior: { ...doc.behavior, autoConnectOnAppStart: true } }, applied: 'none', willReconnect: false });
    await page.click('[data-testid="sw-autostart"]');
    await page.waitForSelector('.orv-set-error.is-banner', { state: 'detached' });
    // Loading fails after a good load: the load text that says the last values are shown.
    await fail(page, 'Vpn.getSettings', { message: 'no answer', code: 'timeout' });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.orv-settings', { state: 'detached' });
    await openSettings(page);
    await page.waitForSelector('.orv-set-error.is-banner');
    const load = await text(page, '.orv-set-error.is-banner');
    if (tag === 'dark-ru') assert(load.startsWith('Не удалось обновить настройки: no answer.'), 'load text: ' + load);
    if (tag === 'light-en') assert(load.startsWith("Couldn't reload settings: no answer."), 'load text: ' + load);
    await shot(page, `settings-load-failed-${tag}`);
    await context.close();
  });
}

// 3. The merge screen names every method in the user's language and formats money.

async function mergeScreen(world, opts) {
  const r = await openPage(world, opts);
  await r.page.waitForSelector('.orv-rail');
  await answer(r.page, 'Links.open', null);
  await r.page.click('.orv-rail li:nth-child(6) button');
  await r.page.click('[data-add-signin]');
  await r.page.waitForSelector('.orv-signin-sheet [data-signin="link"] [data-tg="waiting"]');
  const userId = await r.page.evaluate(() => JSON.parse(localStorage.getItem('cabinet-auth') ?? '{}')?.state?.user?.id ?? null);
  await control(world, 'account/telegram', { outcome: 'merge', userId });
  await r.page.waitForSelector('[data-screen="merge"] [data-merge-submit]', { timeout: 8000 });
  return r;
}

const mergeWant = {
  'dark-ru': { methods: ['Телеграм', 'Почта', 'Другой способ входа'], current: '1 250,50 ₽', found: '40 ₽' },
  'light-en': { methods: ['Telegram', 'Email', 'Another sign-in method'], current: '1,250.50 ₽', found: '40 ₽' },
  'dark-ar': { methods: ['تيليجرام', 'البريد الإلكتروني', 'طريقة دخول أخرى'], current: null, found: null },
  'light-de': { methods: ['Telegram', 'E-Mail', 'Andere Anmeldemethode'], current: '1.250,50 ₽', found: '40 ₽' },
};

for (const { tag, opts } of looks) {
  test(`details: the merge screen names the sign-in methods and formats the balances (${tag})`, async (world) => {
    const { page, context } = await mergeScreen(world, opts);
    const want = mergeWant[tag];
    const chips = await page.$$eval('[data-side="found"] .orv-chip', (c) => c.map((x) => x.textContent));
    assert(!chips.includes('passkey') && !(await text(page, '[data-screen="merge"]')).includes('passkey'), 'no raw method id');
    if (tag !== 'dark-ar') assert(JSON.stringify(chips) === JSON.stringify(want.methods), 'methods: ' + chips.join(', '));
    else assert(chips.at(-1) === want.methods.at(-1), 'the general name in Arabic: ' + chips.join(', '));
    const cur = await text(page, '[data-side="current"] bdi.tabular');
    const found = await text(page, '[data-side="found"] bdi.tabular');
    if (want.current) assert(cur === want.current && found === want.found, `balances: ${cur} / ${found}`);
    else assert(/^1.250.50 ₽$/.test(cur) && /^[0-9]/.test(cur), 'Latin digits in Arabic: ' + cur);
    await noRawKeys(page, 'merge screen');
    await shot(page, `merge-details-${tag}`);
    await page.setViewportSize({ width: 960, height: 640 });
    await shot(page, `merge-details-${tag}-960`);
    await context.close();
  });
}

// 4, 5. The history names an entry without a description; a Galaxy Tab is a tablet.

const historyWant = { 'dark-ru': 'Возврат', 'light-en': 'Refund', 'dark-ar': 'استرداد المبلغ', 'light-de': 'Erstattung' };

for (const { tag, opts } of looks) {
  test(`details: balance history and device kinds read right (${tag})`, async (world) => {
    const { page, context } = await openPage(world, opts);
    await page.waitForSelector('.orv-rail');
    await answer(page, 'Vpn.getDaemonInfo', { hwid: 'this-computer-hwid' });
    await go(page, 'balance');
    await page.waitForSelector('[data-card="history"] tr');
    const cells = await page.$$eval('[data-card="history"] tr td:nth-child(2)', (c) => c.map((x) => x.textContent));
    assert(!cells.includes('refund'), 'no raw type: ' + cells.join(' | '));
    assert(cells.includes(historyWant[tag]), `the refund reads "${historyWant[tag]}": ` + cells.join(' | '));
    await shot(page, `balance-history-${tag}`);
    await go(page, 'devices');
    await page.waitForSelector('[data-hwid="ffee0011ddcc2233"] [data-kind]');
    const tab = await page.$eval('[data-hwid="ffee0011ddcc2233"] [data-kind]', (e) => e.dataset.kind);
    const phone = await page.$eval('[data-hwid="a1b2c3d4e5f6a7b8"] [data-kind]', (e) => e.dataset.kind);
    assert(tab === 'tablet' && phone === 'phone', `Galaxy Tab ${tab}, iPhone ${phone}`);
    await shot(page, `devices-kinds-${tag}`);
    await context.close();
  });
}

test('details: the friends count is phrased for any number (Arabic, one paying friend)', async (world) => {
  const { page, context } = await openPage(world, { storage: { cabinet_language: 'ar', cabinet_language_chosen: '1' } });
  await page.waitForSelector('.orv-rail');
  await go(page, 'friends');
  // Four friends, one of them paying: a label before the figure, no plural verb after a one.
  await waitFor(async () => (await text(page, '[data-screen="friends"]')).includes('الإجمالي: 4، الدافعون: 1'), { what: 'the count line' });
  assert(!(await text(page, '[data-screen="friends"]')).includes('1 يدفعون'), 'no plural verb with one');
  await shot(page, 'friends-count-dark-ar');
  await context.close();
});

// 7. 401s that come back after a refresh has ended are served by that refresh.

test('details: one token refresh serves the 401s that arrive after it has ended', async (world) => {
  const { page, context } = await openPage(world);
  await page.waitForSelector('.orv-rail');
  await page.waitForTimeout(500);
  const slow = '/api/cabinet/referral/partner/status';
  // Every token issued so far is refused from now on; the refreshed one is not.
  await control(world, 'scenario', { revokedBefore: Math.floor(Date.now() / 1000) + 1, delays: { [slow]: 1500 } });
  await page.waitForTimeout(1100);
  const mark = Date.now();
  await go(page, 'friends');
  await waitFor(async () => (await requestLog(world)).filter((r) => r.path === slow && r.at >= mark).length === 2, { what: 'the slow call retried', timeout: 8000 });
  await page.waitForTimeout(2000);
  const log = (await requestLog(world)).filter((r) => r.at >= mark);
  const refreshes = log.filter((r) => r.path === '/api/cabinet/auth/refresh');
  assert(refreshes.length === 1, 'one refresh, got ' + refreshes.length);
  const tries = log.filter((r) => r.path === slow);
  assert(tries[0].headers.authorization !== tries[1].headers.authorization, 'the retry carries the refreshed token');
  const screen = await text(page, '[data-screen="friends"]');
  assert(!/Не удалось/.test(screen), 'the page shows its data: ' + screen.slice(0, 200));
  await context.close();
});

// 6. The update item's tooltip follows what is going on.

test('details: the update item says what it is doing in its tooltip', async (world) => {
  const { page, context } = await openPage(world);
  await page.waitForSelector('.orv-rail');
  await page.evaluate(() => {
    const f = window.__fakeDesktop;
    f.answers['Desktop.installUpdate'] = () =>
      new Promise((resolve, reject) => {
        f.install = { resolve, reject };
      });
  });
  const tip = () => page.getAttribute('.orv-update', 'title');
  await page.evaluate(() => window.__fakeDesktop.emit('Desktop', 'updateAvailable', { version: '0.6.0' }));
  await page.waitForSelector('.orv-update.is-ready');
  assert((await tip()) === 'Обновить до 0.6.0', 'ready: ' + (await tip()));
  await page.hover('.orv-update');
  await page.click('.orv-update');
  await page.waitForSelector('.orv-update.is-installing');
  assert((await tip()) === 'Обновление…', 'installing: ' + (await tip()));
  await page.evaluate(() => window.__fakeDesktop.emit('Desktop', 'updateProgress', { downloaded: 512, total: 1024 }));
  await waitFor(async () => (await tip()) === 'Обновление… 50%', { what: 'the progress in the tooltip' });
  await shot(page, 'update-installing-dark-ru');
  await page.evaluate(() => window.__fakeDesktop.install.reject({ message: 'bad signature', code: 'update_failed' }));
  await page.waitForSelector('.orv-update.is-failed');
  assert((await tip()) === 'Не удалось обновить, повторить', 'failed: ' + (await tip()));
  await shot(page, 'update-failed-dark-ru');
  // Trying again when there is nothing to install after all: the item goes away.
  await page.click('.orv-update');
  await page.waitForSelector('.orv-update.is-installing');
  await page.evaluate(() => window.__fakeDesktop.install.resolve({ installed: false }));
  await page.waitForSelector('.orv-update', { state: 'detached' });
  assert((await calls(page, 'Desktop.installUpdate')).length === 2, 'two install calls');
  await context.close();
});
