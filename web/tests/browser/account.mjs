// Browser flows of the account pages against the fake account service.
import { assert, calls, openPage, requestLog, shot, test, waitFor } from './harness.mjs';

const RAIL = { subscription: 2, balance: 3, devices: 4, friends: 5, profile: 6 };
const go = async (page, name) => {
  await page.click(`.orv-rail li:nth-child(${RAIL[name]}) button`);
  await page.waitForSelector(`[data-screen="${name}"]`);
};
const frame = async (page) => {
  await page.waitForSelector('.orv-rail', { timeout: 10_000 });
  await answer(page, 'Links.open', {});
  await answer(page, 'Vpn.disconnect', {});
};
const reqs = async (world, method, path) => (await requestLog(world)).filter((r) => r.method === method && r.path === '/api' + path);
const answer = (page, key, value) =>
  page.evaluate(([k, v]) => {
    window.__fakeDesktop.answers[k] = () => v;
  }, [key, value]);

const looks = [
  { tag: 'dark-ru', opts: {} },
  { tag: 'light-en', opts: { colorScheme: 'light', locale: 'en-US', storage: { 'orv-theme-mode': 'system', cabinet_language: 'en' } } },
  { tag: 'dark-ar', opts: { storage: { cabinet_language: 'ar', cabinet_language_chosen: '1' } } },
];

for (const { tag, opts } of looks) {
  test(`account pages look finished (${tag})`, async (world) => {
    const { page, context } = await openPage(world, opts);
    await frame(page);
    await answer(page, 'Vpn.getDaemonInfo', { hwid: 'this-computer-hwid' });
    for (const name of ['subscription', 'balance', 'devices', 'friends', 'profile']) {
      await go(page, name);
      await page.waitForTimeout(400);
      const text = await page.textContent('main');
      assert(!/(^|[^a-z])(app\.(desktop|auth|account|merge|money|shell)|balance\.(errors|promocode)|simpleMode)\./.test(text), `${name}: raw key on screen: ${text.slice(0, 200)}`);
      await shot(page, `account-${name}-${tag}`);
    }
    await context.close();
  });
}

test('account subscription: auto-renewal and the link copy', async (world) => {
  const { page, context } = await openPage(world);
  await frame(page);
  await go(page, 'subscription');
  await page.waitForSelector('[data-card="autopay"] input');
  await page.click('[data-card="autopay"] input');
  await waitFor(async () => (await reqs(world, 'PATCH', '/cabinet/subscription/autopay')).length === 1, { what: 'autopay patch' });
  const [p] = await reqs(world, 'PATCH', '/cabinet/subscription/autopay');
  assert(p.body.enabled === true, 'autopay on sent');
  assert((await page.textContent('[data-card="link"]')).includes('sub.orvantide.com/s/demo-token'), 'link without scheme');
  assert(!(await page.textContent('[data-card="link"]')).includes('https://'), 'no scheme shown');
  await context.close();
});

test('account balance: amount checks, top-up, promo-code errors and success', async (world) => {
  const { page, context } = await openPage(world);
  await frame(page);
  await go(page, 'balance');
  await page.waitForSelector('[data-balance]');
  const balance = async () => (await page.textContent('[data-balance]')).replace(/[\u00a0\u202f]/g, ' ');
  await waitFor(async () => (await balance()).includes('1 250,50'), { what: 'balance' });
  await page.fill('[data-amount]', '0');
  await page.click('[data-pay]');
  await page.waitForSelector('[data-pay-error]');
  assert((await page.textContent('[data-pay-error]')) === 'Введите сумму', 'zero refused');
  await page.fill('[data-amount]', '50');
  await page.click('[data-pay]');
  await waitFor(async () => (await page.textContent('[data-pay-error]'))?.replace(/[\u00a0\u202f]/g, ' ').includes('от 100 ₽ до 50 000 ₽'), { what: 'range' });
  await page.fill('[data-amount]', '1 500,5');
  await page.click('[data-pay]');
  await page.waitForSelector('[data-waiting]');
  const [top] = await reqs(world, 'POST', '/cabinet/balance/topup');
  assert(top.body.amount_kopeks === 150050 && top.body.payment_method === 'yookassa', 'top-up body ' + JSON.stringify(top.body));
  assert(top.body.payment_option === 'sbp' && top.body.language === 'ru', 'SBP option first, language');
  const open = await calls(page, 'Links.open');
  assert(open.at(-1).args.options.url.startsWith('https://pay.orvantide.com/p/'), 'payment link opened');
  for (const [code, text] of [
    ['NOPE', 'Такого промокода нет'],
    ['EXPIRED', 'Срок действия промокода истёк'],
    ['USED', 'Вы уже использовали этот промокод'],
    ['WEIRD', 'Не удалось применить промокод. Попробуйте позже'],
  ]) {
    await page.fill('[data-promo]', code);
    await page.press('[data-promo]', 'Enter');
    await waitFor(async () => (await page.textContent('[data-promo-error]').catch(() => '')) === text, { what: 'promo ' + code });
  }
  await page.fill('[data-promo]', '  welcome ');
  await page.click('[data-card="promo"] button');
  await page.waitForSelector('[data-toast]');
  assert((await page.textContent('[data-toast]')) === '+100 ₽ на баланс', 'promo toast');
  assert((await page.inputValue('[data-promo]')) === '', 'field cleared');
  assert((await reqs(world, 'POST', '/cabinet/promocode/activate')).at(-1).body.code === 'welcome', 'trimmed code');
  await waitFor(async () => (await balance()).includes('1 350,50'), { what: 'balance refetched' });
  await shot(page, 'account-balance-promo-dark-ru');
  await context.close();
});

test('account devices: this computer first, rename to blank sends null, unplug one and all', async (world) => {
  const { page, context } = await openPage(world);
  await frame(page);
  await answer(page, 'Vpn.getDaemonInfo', { hwid: 'this-computer-hwid' });
  await go(page, 'devices');
  await page.waitForSelector('[data-hwid]');
  const first = await page.getAttribute('[data-hwid]', 'data-hwid');
  assert(first === 'this-computer-hwid', 'this computer first');
  assert((await page.$$('[data-slot="free"]')).length === 2, 'two free slots');
  await page.click('[data-hwid="a1b2c3d4e5f6a7b8"] [data-rename]');
  await page.fill('[data-rename-input]', '   ');
  await page.press('[data-rename-input]', 'Enter');
  await waitFor(async () => (await reqs(world, 'PATCH', '/cabinet/subscription/devices/a1b2c3d4e5f6a7b8/name')).length === 1, { what: 'rename' });
  assert((await reqs(world, 'PATCH', '/cabinet/subscription/devices/a1b2c3d4e5f6a7b8/name'))[0].body.name === null, 'blank is null');
  await page.click('[data-hwid="ffee0011ddcc2233"] [data-unplug]');
  await page.waitForSelector('[role="dialog"]');
  await shot(page, 'account-devices-confirm-dark-ru');
  await page.click('[data-confirm]');
  await waitFor(async () => (await page.$$('[data-hwid]')).length === 2, { what: 'one unplugged' });
  await page.click('[data-unplug-all]');
  await page.click('[data-confirm]');
  await waitFor(async () => (await reqs(world, 'DELETE', '/cabinet/subscription/devices')).length === 1, { what: 'unplug all' });
  await page.waitForSelector('[data-card="list"] >> text=Устройств пока нет.');
  await context.close();
});

test('account friends: QR code, share links, states and a payout', async (world) => {
  const { page, context } = await openPage(world);
  await frame(page);
  await go(page, 'friends');
  await page.waitForSelector('.orv-qr svg');
  assert((await page.$$('[data-friend="trial"]')).length === 1 && (await page.$$('[data-friend="lapsed"]')).length === 1, 'states');
  await page.click('text=Telegram');
  const tg = (await calls(page, 'Links.open')).at(-1).args.options;
  assert(tg.url.startsWith('tg://resolve?domain=share&appname=url&url=') && tg.fallback.startsWith('https://t.me/share/url?url='), 'telegram share ' + JSON.stringify(tg));
  await page.click('[data-withdraw]');
  await page.fill('[data-payout-details]', ' 2200 0000 0000 0000 ');
  await page.click('[data-confirm]');
  await page.waitForSelector('[data-toast]');
  const [w] = await reqs(world, 'POST', '/cabinet/referral/withdrawal/create');
  assert(w.body.amount_kopeks === 16500 && w.body.payment_details === '2200 0000 0000 0000', 'payout body');
  await waitFor(async () => page.$eval('[data-withdraw]', (b) => b.disabled), { what: 'withdraw disabled after request' });
  await context.close();
});

test('account profile: notifications, support link, guest adds a sign-in, deletion', async (world) => {
  const { page, context } = await openPage(world);
  await frame(page);
  await go(page, 'profile');
  await page.waitForSelector('[data-notif="news_enabled"]');
  await page.click('[data-notif="news_enabled"]');
  await waitFor(async () => (await reqs(world, 'PATCH', '/cabinet/notifications')).length === 1, { what: 'notif patch' });
  assert((await reqs(world, 'PATCH', '/cabinet/notifications'))[0].body.news_enabled === true, 'news on');
  await page.click('[data-support]');
  const sup = (await calls(page, 'Links.open')).at(-1).args.options;
  assert(sup.url === 'tg://resolve?domain=orvantide_support' && sup.fallback === 'https://t.me/orvantide_support', 'support link');
  assert(await page.$('[data-add-signin]'), 'guest offers a sign-in way');
  await page.click('[data-delete]');
  await page.click('[data-confirm]');
  await page.waitForSelector('[data-toast] >> text=Аккаунт удалён');
  assert((await calls(page, 'Vpn.disconnect')).length >= 1, 'disconnected');
  assert((await reqs(world, 'DELETE', '/cabinet/auth/me')).length === 1, 'deleted');
  await context.close();
});
