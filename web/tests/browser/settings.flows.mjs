// Browser flows of the settings overlay: changes go to the engine at once, the apply bar
// waits for the engine's notice or gives up after 8 seconds, DNS addresses are checked.
import { assert, calls, openPage, shot, test, waitFor } from './harness.mjs';

// A small engine in the page: keeps the document, answers levels like the real one.
async function fakeEngine(page, { connected = true } = {}) {
  await page.evaluate((connected) => {
    const f = window.__fakeDesktop;
    let doc = {
      version: 1,
      routing: { profile: 'auto', quic: 'panel', bypassLan: true, proxyList: [], directList: [], blockList: [] },
      dns: { mode: 'panel', servers: [], tunnelDns: ['1.1.1.1', '8.8.8.8'], forceThroughVpn: true },
      apps: { mode: 'off', packages: [] },
      behavior: { autoConnectOnAppStart: false, autoConnectOnBoot: false, autoFastestServer: false },
      advanced: { ipv6: true, mtu: 8500, sniffing: true, sniffRouteOnly: false, allowBypass: false },
    };
    f.answers['Vpn.getSettings'] = () => ({
      settings: doc,
      capabilities: { perApp: false, bootAutoConnect: true, quickTile: false, alwaysOnHint: false, mtu: true, ipv6Toggle: true },
    });
    f.answers['Vpn.setSettings'] = ({ settings }) => {
      const before = JSON.stringify(doc ?? {});
      const tunKeys = (d) => JSON.stringify([d?.advanced?.mtu, d?.advanced?.ipv6, d?.dns?.tunnelDns]);
      const old = JSON.parse(before);
      doc = settings;
      const applied = tunKeys(old) !== tunKeys(settings) ? 'tun' : JSON.stringify(old.routing) !== JSON.stringify(settings.routing) || JSON.stringify(old.dns) !== JSON.stringify(settings.dns) ? 'core' : 'none';
      return { settings, applied: connected ? applied : 'none', willReconnect: connected && applied !== 'none' };
    };
  }, connected);
}

async function openSettings(page) {
  await page.waitForSelector('.orv-rail');
  await page.click('.orv-rail-item:has-text("Настройки"), .orv-rail-item:has-text("Settings"), .orv-rail-item:has-text("الإعدادات")');
  await page.waitForSelector('.orv-settings[data-route="root"] [data-testid="row-advanced"]');
}

test('settings: an MTU change while connected shows the apply bar until "settings-applied"', async (world) => {
  const { page, context } = await openPage(world);
  await page.waitForSelector('.orv-rail');
  await fakeEngine(page);
  await openSettings(page);
  await shot(page, 'settings-root-dark-ru');
  await page.click('[data-testid="row-advanced"]');
  await page.click('[data-testid="mtu-plus"]');
  const sent = await waitFor(async () => (await calls(page, 'Vpn.setSettings')).at(-1), { what: 'setSettings' });
  assert(sent.args.options.settings.advanced.mtu === 8600, 'mtu 8600 sent, got ' + sent.args.options.settings.advanced.mtu);
  await page.waitForSelector('.orv-apply-bar:has-text("Перезапускаем подключение")');
  await shot(page, 'settings-advanced-applying-dark-ru');
  await page.waitForTimeout(500);
  assert(await page.isVisible('.orv-apply-bar'), 'bar stays without the notice');
  await page.evaluate(() => window.__fakeDesktop.emit('Vpn', 'health', { event: 'settings-applied' }));
  await page.waitForSelector('.orv-apply-bar', { state: 'detached', timeout: 2000 });
  // Escape is the back action: back to the root, then a switch of level "none": no bar.
  await page.keyboard.press('Escape');
  await page.waitForSelector('.orv-settings[data-route="root"]');
  await page.click('[data-testid="sw-boot"]');
  await waitFor(async () => (await calls(page, 'Vpn.setSettings')).length === 2, { what: 'second save' });
  await page.waitForTimeout(300);
  assert(!(await page.isVisible('.orv-apply-bar')), 'no bar for a change of level none');
  await context.close();
});

test('settings: the apply bar gives up after 8 seconds without a notice', async (world) => {
  const { page, context } = await openPage(world);
  await page.clock.install();
  await page.clock.resume();
  await page.waitForSelector('.orv-rail');
  await fakeEngine(page);
  await openSettings(page);
  await page.click('[data-testid="row-routing"]');
  await page.click('[data-testid="quic-off"]');
  await page.waitForSelector('.orv-apply-bar:has-text("Применяем настройки")');
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
  await page.clock.runFor(6500);
  assert(await page.isVisible('.orv-apply-bar'), 'still there after 7 s');
  await page.clock.runFor(1600);
  await page.waitForSelector('.orv-apply-bar', { state: 'detached', timeout: 2000 });
  await context.close();
});

test('settings: DNS page refuses bad addresses, adds presets; light and right-to-left looks', async (world) => {
  const { page, context } = await openPage(world, { colorScheme: 'light', locale: 'en-US', storage: { cabinet_language: 'en', 'orv-theme-mode': 'light' } });
  await page.waitForSelector('.orv-rail');
  await fakeEngine(page, { connected: false });
  await openSettings(page);
  await shot(page, 'settings-root-light-en');
  await page.click('[data-testid="row-dns"]');
  await page.click('[data-testid="dns-custom"]');
  await page.fill('[data-testid="dns-input"]', 'https://1.1.1.1:443/dns-query');
  await page.press('[data-testid="dns-input"]', 'Enter');
  await page.waitForSelector('.orv-set-error:has-text("not a valid server address")');
  await page.fill('[data-testid="dns-input"]', '  https://[2606:4700:4700::1111]/dns-query ');
  await page.press('[data-testid="dns-input"]', 'Enter');
  await page.click('.orv-chip:has-text("Quad9")');
  await waitFor(async () => (await calls(page, 'Vpn.setSettings')).length === 3, { what: 'three saves' });
  const last = (await calls(page, 'Vpn.setSettings')).at(-1).args.options.settings.dns;
  assert(last.mode === 'custom', 'custom mode');
  assert(JSON.stringify(last.servers) === JSON.stringify(['https://[2606:4700:4700::1111]/dns-query', 'https://9.9.9.9/dns-query']), 'servers ' + JSON.stringify(last.servers));
  assert(!(await page.isVisible('.orv-chip:has-text("Quad9")')), 'used preset hidden');
  await shot(page, 'settings-dns-light-en');
  await page.click('[data-testid="settings-back"]');
  await page.waitForSelector('.orv-settings[data-route="root"]');
  await page.click('[data-testid="row-diagnostics"]');
  await page.evaluate(() => window.__fakeDesktop.emit('Vpn', 'health', { event: 'pinned-unreachable', detail: 'server 2' }));
  await page.waitForSelector('.orv-event[data-event="pinned-unreachable"]:has-text("chosen server can\'t be reached")');
  await shot(page, 'settings-diagnostics-light-en');
  await context.close();

  const rtl = await openPage(world, { storage: { cabinet_language: 'ar', cabinet_language_chosen: '1' } });
  await rtl.page.waitForSelector('.orv-rail');
  await fakeEngine(rtl.page);
  await rtl.page.click('.orv-rail-item:last-of-type');
  await openSettings(rtl.page).catch(() => undefined);
  await rtl.page.waitForSelector('.orv-settings');
  await shot(rtl.page, 'settings-root-dark-ar');
  await rtl.context.close();
});

// Whether an element is inside the window (not scrolled away, not under the edge).
const inView = (page, sel) =>
  page.$eval(sel, (e) => {
    const b = e.getBoundingClientRect();
    return b.height > 0 && b.top >= 0 && b.bottom <= window.innerHeight && b.left >= 0 && b.right <= window.innerWidth;
  });

test('settings: a failed save at 960x640 shows its error where the user is', async (world) => {
  for (const [lang, colorScheme, storage, want] of [
    ['ru', 'dark', {}, 'Не удалось сохранить изменение'],
    ['en', 'light', { cabinet_language: 'en', cabinet_language_chosen: '1', 'orv-theme-mode': 'light' }, "Couldn't save the change"],
    ['ar', 'dark', { cabinet_language: 'ar', cabinet_language_chosen: '1' }, 'تعذّر'],
  ]) {
    const { page, context } = await openPage(world, { colorScheme, viewport: { width: 960, height: 640 }, storage });
    await page.waitForSelector('.orv-rail');
    await fakeEngine(page, { connected: false });
    await page.evaluate(() => {
      window.__fakeDesktop.answers['Vpn.setSettings'] = () => {
        throw { message: 'settings.json: read-only file system', code: 'failed' };
      };
    });
    await openSettings(page);
    await page.$eval('[data-testid="sw-boot"]', (e) => e.scrollIntoView({ block: 'end' }));
    await page.click('[data-testid="sw-boot"]');
    await page.waitForSelector('.orv-set-error.is-banner');
    assert((await page.textContent('.orv-set-error.is-banner')).includes(want), `${lang}: the save error text`);
    await waitFor(() => inView(page, '.orv-set-error.is-banner'), { what: `${lang}: the error in view` });
    assert(await inView(page, '[data-testid="sw-boot"]'), `${lang}: the switch the user pressed stays in view`);
    assert(!(await page.isChecked('[data-testid="sw-boot"]')), `${lang}: the switch is back as it was`);
    await shot(page, `settings-save-failed-${colorScheme}-${lang}-960`);
    await context.close();
  }
});

test('settings: a load that fails after a good one says the last values are shown', async (world) => {
  const { page, context } = await openPage(world);
  await page.waitForSelector('.orv-rail');
  await fakeEngine(page);
  await openSettings(page);
  await page.click('[data-testid="row-advanced"]');
  await page.click('[data-testid="mtu-plus"]');
  await waitFor(async () => (await calls(page, 'Vpn.setSettings')).length === 1, { what: 'a good save' });
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.orv-settings', { state: 'detached' });
  await page.evaluate(() => {
    window.__fakeDesktop.answers['Vpn.getSettings'] = () => {
      throw { message: 'The VPN service did not answer in time', code: 'timeout' };
    };
  });
  await openSettings(page);
  const banner = await page.textContent('.orv-set-error.is-banner');
  assert(banner.includes('Показаны последние полученные значения') && !banner.includes('по умолчанию') && !banner.includes('не сохранятся'), 'what is true: ' + banner);
  await page.click('[data-testid="row-advanced"]');
  assert((await page.textContent('.orv-stepper span')).includes('8600'), 'the last values are shown');
  await shot(page, 'settings-reload-failed-dark-ru');
  await context.close();
});

test('settings: a rules list too long for one request is refused on the page and says so', async (world) => {
  for (const [lang, storage, want] of [
    ['ru', {}, 'слишком длинные'],
    ['en', { cabinet_language: 'en', cabinet_language_chosen: '1' }, 'too long'],
  ]) {
    const { page, context } = await openPage(world, { viewport: { width: 960, height: 640 }, storage });
    await page.waitForSelector('.orv-rail');
    await fakeEngine(page, { connected: false });
    // A blocklist of a thousand very long names, more than one request line carries (kept on
    // its own tab, so the page draws few rows); one more direct entry cannot be sent.
    await page.evaluate(() => {
      const f = window.__fakeDesktop;
      const get = f.answers['Vpn.getSettings'];
      const big = Array.from({ length: 1100 }, (_, i) => `very-long-subdomain-name-number-${i}-`.padEnd(990, 'x') + '.example.com');
      const first = get();
      first.settings.routing.profile = 'custom';
      first.settings.routing.blockList = big;
      f.answers['Vpn.getSettings'] = () => first;
    });
    await openSettings(page);
    await page.click('[data-testid="row-rules"]');
    await page.click('[data-testid="tab-directList"]');
    await page.fill('[data-testid="rule-input"]', 'one-more.example.com');
    await page.press('[data-testid="rule-input"]', 'Enter');
    await page.waitForSelector('.orv-set-error.is-banner');
    const text = (await page.textContent('.orv-set-error.is-banner')).toLowerCase();
    assert(text.includes(want), `${lang}: the refusal says why: ${text}`);
    assert(await inView(page, '.orv-set-error.is-banner'), `${lang}: the refusal in view`);
    assert((await calls(page, 'Vpn.setSettings')).length === 0, `${lang}: nothing sent that the engine would cut off`);
    assert((await page.inputValue('[data-testid="rule-input"]')) === 'one-more.example.com', `${lang}: the typed entry is kept`);
    await shot(page, `settings-rules-too-long-dark-${lang}-960`);
    await context.close();
  }
});
