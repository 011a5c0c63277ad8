// Browser flows of the sign-in sheet and the merge screen against the fake account service;
// the fake script API plays the in-app browser window's navigations.
import { assert, calls, control, openPage, requestLog, shot, test, waitFor } from './harness.mjs';

const looks = [
  { tag: 'dark-ru', opts: {} },
  { tag: 'light-en', opts: { colorScheme: 'light', locale: 'en-US', storage: { 'orv-theme-mode': 'system', cabinet_language: 'en' } } },
  { tag: 'dark-ar', opts: { storage: { cabinet_language: 'ar', cabinet_language_chosen: '1' } } },
];

const RAW_KEY = /(^|[^a-z])app\.(auth|merge|shell|offline)\./;
const reqs = async (world, method, path) => (await requestLog(world)).filter((r) => r.method === method && r.path === '/api' + path);
const answer = (page, key, value) =>
  page.evaluate(([k, v]) => {
    window.__fakeDesktop.answers[k] = () => v;
  }, [key, value]);
const userId = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('cabinet-auth') ?? '{}')?.state?.user?.id ?? null);
const noRawKeys = async (page, where) => {
  const text = await page.textContent('body');
  assert(!RAW_KEY.test(text), `${where}: raw key on screen: ${text.slice(0, 300)}`);
};

/** The full-screen sheet: this device belongs to an account that must sign in. */
async function linkedStart(world, opts = {}) {
  await control(world, 'scenario', { deviceSession: 409 });
  const r = await openPage(world, opts);
  await r.page.waitForSelector('[data-screen="linked"] [data-tg="waiting"]');
  await answer(r.page, 'Links.open', null);
  return r;
}

/** A signed-in guest with the link sheet open from the profile page. */
async function linkSheet(world, opts = {}) {
  const r = await openPage(world, opts);
  await r.page.waitForSelector('.orv-rail');
  await answer(r.page, 'Links.open', null);
  await r.page.click('.orv-rail li:nth-child(6) button');
  await r.page.click('[data-add-signin]');
  await r.page.waitForSelector('.orv-signin-sheet [data-signin="link"] [data-tg="waiting"]');
  return r;
}

/** Answers "openInWebView" by playing the provider's redirects into the callback address. */
function playBrowser(page, { state = 'same', code = 'good-code', after = 200, close = false, hang = false } = {}) {
  return page.evaluate(
    ({ state, code, after, close, hang }) => {
      const fd = window.__fakeDesktop;
      fd.answers['InAppBrowser.close'] = () => null;
      fd.answers['InAppBrowser.openInWebView'] = (o) => {
        const u = new URL(o.url);
        const st = state === 'same' ? u.searchParams.get('state') : state;
        if (hang) return null;
        setTimeout(() => fd.emit('InAppBrowser', 'browserPageNavigationCompleted', { url: o.url }), after / 2);
        setTimeout(() => {
          if (close) return fd.emit('InAppBrowser', 'browserClosed', null);
          fd.emit('InAppBrowser', 'browserPageNavigationCompleted', {
            url: `https://cabinet.orvantide.com/auth/oauth/callback?code=${code}&state=${st}`,
          });
        }, after);
        return null;
      };
    },
    { state, code, after, close, hang },
  );
}

for (const { tag, opts } of looks) {
  test(`sign-in: sign-in sheet and merge screen look finished (${tag})`, async (world) => {
    const { page, context } = await linkedStart(world, opts);
    await page.waitForSelector('.orv-oauth[data-provider="google"]');
    await page.waitForSelector('.orv-qr svg');
    await noRawKeys(page, 'login sheet');
    await shot(page, `signin-login-${tag}`);
    await page.setViewportSize({ width: 960, height: 640 });
    await shot(page, `signin-login-${tag}-960`);
    const bottom = await page.$eval('[data-email-toggle]', (e) => e.getBoundingClientRect().bottom);
    if (bottom > 640) throw new Error(`at 960x640 the e-mail way ends at ${bottom}px, below the window`);
    await page.setViewportSize({ width: 1100, height: 720 });
    await page.click('[data-email-toggle]');
    await page.click('[data-tab="register"]');
    await page.fill('input[name="email"]', 'anna@example.com');
    await page.fill('input[name="password"]', 'short');
    await page.fill('input[name="repeat"]', 'short');
    await page.click('[data-email-submit]');
    await page.waitForSelector('[data-error]');
    await noRawKeys(page, 'register form');
    await shot(page, `signin-register-${tag}`);
    await context.close();

    await control(world, 'reset');
    const l = await linkSheet(world, opts);
    await noRawKeys(l.page, 'link sheet');
    await shot(l.page, `signin-link-${tag}`);
    await control(world, 'account/telegram', { outcome: 'merge', userId: await userId(l.page) });
    await l.page.waitForSelector('[data-screen="merge"] [data-merge-submit]');
    await noRawKeys(l.page, 'merge screen');
    await shot(l.page, `merge-${tag}`);
    // At the smallest window the merge and cancel buttons are in view without scrolling.
    await l.page.setViewportSize({ width: 960, height: 640 });
    await l.page.waitForTimeout(200);
    const below = await l.page.$$eval('[data-screen="merge"] .orv-merge-actions button', (bs) =>
      bs.filter((b) => b.getBoundingClientRect().bottom > window.innerHeight || b.getBoundingClientRect().height === 0).length,
    );
    await shot(l.page, `merge-${tag}-960`);
    assert(below === 0, `${tag}: ${below} merge buttons below the window's edge at 960x640`);
    await l.context.close();
  });
}

test('sign-in: Telegram sign-in: the bot link and QR code, polling every 2.5 s, then the session', async (world) => {
  const { page, context } = await linkedStart(world);
  const [req] = await reqs(world, 'POST', '/cabinet/auth/deeplink/request');
  assert(req, 'attempt requested');
  await page.click('[data-tg-open]');
  const open = (await calls(page, 'Links.open'))[0].args.options;
  assert(/^tg:\/\/resolve\?domain=orvantide_bot&start=webauth_tg_/.test(open.url), 'app link: ' + open.url);
  assert(/^https:\/\/t\.me\/orvantide_bot\?start=webauth_tg_/.test(open.fallback), 'web link as fallback: ' + open.fallback);
  assert((await page.textContent('.orv-tg-bot')).includes('@orvantide_bot'), 'bot name');
  const polls = await waitFor(async () => {
    const p = await reqs(world, 'POST', '/cabinet/auth/deeplink/poll');
    return p.length >= 2 && p;
  }, { what: 'two polls' });
  const gap = polls[1].at - polls[0].at;
  assert(gap >= 2300 && gap < 4000, 'polls 2.5 s apart, got ' + gap);
  assert(polls[0].body.token === open.fallback.split('webauth_')[1], 'polls the attempt');
  assert((await page.textContent('[data-tg-waiting]')).includes('Ждём'), 'waiting text');
  await control(world, 'account/telegram', { outcome: 'ok' });
  await page.waitForSelector('.orv-rail', { timeout: 6000 });
  assert(await page.evaluate(() => !!sessionStorage.getItem('access_token')), 'tokens stored');
  await waitFor(async () => (await reqs(world, 'POST', '/cabinet/auth/device/attach')).length === 1, { what: 'the device attached' });
  const after = (await reqs(world, 'POST', '/cabinet/auth/deeplink/poll')).length;
  await page.waitForTimeout(3000);
  assert((await reqs(world, 'POST', '/cabinet/auth/deeplink/poll')).length === after, 'no poll after sign-in');
  await context.close();
});

test('sign-in: Telegram sign-in: 410 shows the expired code, and retry starts a new attempt', async (world) => {
  const { page, context } = await linkedStart(world);
  await control(world, 'account/telegram', { outcome: 'expired' });
  await page.waitForSelector('[data-tg="expired"]', { timeout: 6000 });
  assert((await page.textContent('[data-error]')).includes('Срок действия кода истёк'), 'expired text');
  await shot(page, 'signin-expired-dark-ru');
  const polls = (await reqs(world, 'POST', '/cabinet/auth/deeplink/poll')).length;
  await page.waitForTimeout(3000);
  assert((await reqs(world, 'POST', '/cabinet/auth/deeplink/poll')).length === polls, 'polling stopped');
  await page.click('[data-tg="expired"] button');
  await page.waitForSelector('[data-tg="waiting"]');
  assert((await reqs(world, 'POST', '/cabinet/auth/deeplink/request')).length === 2, 'a second attempt');
  assert(!(await page.$('[data-error]')), 'error cleared');
  await context.close();
});

test('sign-in: Telegram sign-in: the code times out after expires_in without an answer', async (world) => {
  await control(world, 'account/set', { telegramTtl: 4 });
  const { page, context } = await linkedStart(world);
  await page.waitForSelector('[data-tg="expired"]', { timeout: 8000 });
  assert((await page.textContent('[data-error]')).includes('Срок действия кода истёк'), 'expired text');
  const polls = (await reqs(world, 'POST', '/cabinet/auth/deeplink/poll')).length;
  assert(polls >= 1, 'polled meanwhile');
  await page.waitForTimeout(3000);
  assert((await reqs(world, 'POST', '/cabinet/auth/deeplink/poll')).length === polls, 'no poll after the time-out');
  await context.close();
});

test('sign-in: Telegram sign-in: coming back to the window polls at once', async (world) => {
  const { page, context } = await linkedStart(world);
  const first = await waitFor(async () => (await reqs(world, 'POST', '/cabinet/auth/deeplink/poll'))[0], { what: 'first poll' });
  await page.waitForTimeout(300);
  const back = Date.now();
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  const second = await waitFor(async () => (await reqs(world, 'POST', '/cabinet/auth/deeplink/poll'))[1], { what: 'second poll' });
  assert(second.at - back < 1000, `polled ${second.at - back} ms after the return`);
  assert(second.at - first.at < 2000, 'sooner than the 2.5 s step');
  await context.close();
});

test('sign-in: Telegram 409 opens the merge screen; the found paid account is preselected and kept', async (world) => {
  const { page, context } = await linkedStart(world);
  const me = await control(world, 'account/telegram', { outcome: 'merge' });
  await page.waitForSelector('[data-screen="merge"] [data-merge-submit]', { timeout: 6000 });
  const found = await page.$eval('[data-side="found"] h2', (e) => e.textContent);
  assert(found === '@anna_tg', 'found account by username: ' + found);
  assert((await page.textContent('[data-side="found"]')).includes('Телеграм'), 'found methods named');
  assert((await page.textContent('[data-side="found"]')).includes('Другой способ входа'), 'an unknown method by its general name');
  const checked = await page.$eval('input[name="keep"]:checked', (e) => Number(e.dataset.keep));
  const preview = await (await fetch(world.svc.url + '/api/cabinet/auth/merge/' + me.mergeToken)).json();
  assert(checked === preview.secondary.id, 'the found paid account is preselected');
  await page.click('[data-merge-submit]');
  await page.waitForSelector('.orv-rail');
  const [post] = await reqs(world, 'POST', '/cabinet/auth/merge/' + me.mergeToken);
  assert(post.body.keep_subscription_from === preview.secondary.id, 'kept the chosen subscription');
  assert(!(await page.evaluate(() => localStorage.getItem('orv-servers'))), 'server list cache removed');
  await context.close();
});

test('sign-in: merge: a failure shows the detail and keeps the screen; cancel goes back', async (world) => {
  await control(world, 'account/set', { mergeFails: true });
  const { page, context } = await linkSheet(world);
  await control(world, 'account/telegram', { outcome: 'merge', userId: await userId(page) });
  await page.waitForSelector('[data-merge-submit]', { timeout: 6000 });
  const before = await userId(page);
  await page.click('[data-merge-submit]');
  await page.waitForSelector('[data-screen="merge"] [data-error]');
  assert((await page.textContent('[data-error]')).includes('Слияние временно недоступно'), 'the service detail');
  assert(await page.$eval('[data-merge-submit]', (b) => !b.disabled), 'button enabled again');
  assert((await userId(page)) === before, 'session untouched');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.orv-rail');
  assert(!(await page.$('[data-screen="merge"]')), 'merge screen gone');
  await context.close();
});

test('sign-in: link mode opens the mini app; a merge preview that cannot load says so and goes back', async (world) => {
  const { page, context } = await linkSheet(world);
  await page.click('[data-tg-open]');
  const open = (await calls(page, 'Links.open'))[0].args.options;
  assert(/^tg:\/\/resolve\?domain=orvantide_bot&appname=app&startapp=link_tgl_/.test(open.url), 'mini app as app link: ' + open.url);
  assert(open.fallback.startsWith('https://t.me/orvantide_bot/app?startapp=link_tgl_'), 'mini app link as fallback');
  await control(world, 'account/telegram', { outcome: 'merge', mergeToken: 'mrg_gone' });
  await page.waitForSelector('[data-merge-failed]', { timeout: 6000 });
  assert((await page.textContent('[data-merge-failed]')).includes('Не удалось загрузить аккаунты'), 'preview failure text');
  await page.click('[data-merge-failed] button');
  await page.waitForSelector('.orv-rail');
  await context.close();
});

test('sign-in: OAuth sign-in: the in-app browser reaches the callback with the right state', async (world) => {
  const { page, context } = await linkedStart(world);
  await playBrowser(page);
  await page.click('.orv-oauth[data-provider="google"]');
  await page.waitForSelector('.orv-rail', { timeout: 6000 });
  const open = (await calls(page, 'InAppBrowser.openInWebView'))[0].args.options;
  assert(open.url.startsWith('https://oauth.example/google/authorize?state='), 'opened the authorize address');
  assert(open.options.closeButtonText === 'Отмена' && open.options.showToolbar === true, 'browser options');
  assert((await calls(page, 'InAppBrowser.close')).length === 1, 'window closed once');
  const [cb] = await reqs(world, 'POST', '/cabinet/auth/oauth/google/callback');
  assert(cb.body.code === 'good-code' && cb.body.state === new URL(open.url).searchParams.get('state'), 'code and state sent');
  assert(!('device_id' in cb.body), 'no device id when the callback had none');
  await waitFor(async () => (await reqs(world, 'GET', '/cabinet/auth/me/is-admin')).length >= 1, { what: 'the admin check' });
  await context.close();
});

test('sign-in: OAuth sign-in: a wrong state and a failed exchange show the error, closing shows none, the time limit says so', async (world) => {
  const { page, context } = await linkedStart(world);
  await playBrowser(page, { state: 'st_forged' });
  await page.click('.orv-oauth[data-provider="yandex"]');
  await page.waitForSelector('[data-error]');
  assert((await page.textContent('[data-error]')).includes('Не удалось войти через этот сервис'), 'generic OAuth error');
  assert((await reqs(world, 'POST', '/cabinet/auth/oauth/yandex/callback')).length === 0, 'no exchange with a forged state');
  assert((await calls(page, 'InAppBrowser.close')).length === 1, 'window closed');
  assert(await page.$eval('.orv-oauth[data-provider="yandex"]', (b) => !b.disabled), 'buttons enabled again');
  await shot(page, 'signin-oauth-error-dark-ru');

  await playBrowser(page, { code: 'bad-code' });
  await page.click('.orv-oauth[data-provider="google"]');
  await waitFor(async () => (await reqs(world, 'POST', '/cabinet/auth/oauth/google/callback')).length === 1, { what: 'exchange' });
  await page.waitForSelector('[data-error]');
  assert(!(await page.$('.orv-rail')), 'still signed out');

  await playBrowser(page, { close: true });
  await page.click('.orv-oauth[data-provider="vk"]');
  await waitFor(async () => (await calls(page, 'InAppBrowser.close')).length === 3, { what: 'closed pass' });
  await page.waitForTimeout(200);
  assert(!(await page.$('[data-error]')), 'closing shows no error');

  // The 180-second limit, shortened in this page only.
  await page.evaluate(() => {
    const real = window.setTimeout.bind(window);
    window.setTimeout = (fn, ms, ...a) => real(fn, ms === 180000 ? 1500 : ms, ...a);
  });
  await playBrowser(page, { hang: true });
  await page.click('.orv-oauth[data-provider="google"]');
  assert(await page.$eval('.orv-oauth[data-provider="vk"]', (b) => b.disabled), 'all buttons disabled while one runs');
  assert(await page.$('.orv-oauth[data-provider="google"] .orv-mini-spinner'), 'the running one spins');
  await page.waitForSelector('[data-error]', { timeout: 5000 });
  assert((await page.textContent('[data-error]')).includes('слишком много времени'), 'time-out text');
  assert((await calls(page, 'InAppBrowser.close')).length === 4, 'window closed at the time limit');
  await context.close();
});

test('sign-in: OAuth link: success finishes the link, then sign-out opens the closable sign-in sheet', async (world) => {
  const { page, context } = await linkSheet(world);
  await answer(page, 'Vpn.disconnect', null);
  await playBrowser(page);
  await page.click('.orv-oauth[data-provider="google"]');
  await page.waitForSelector('.orv-signin-sheet', { state: 'detached', timeout: 6000 });
  assert((await reqs(world, 'GET', '/cabinet/auth/account/link/google/init')).length === 1, 'link init used');
  const [cb] = await reqs(world, 'POST', '/cabinet/auth/account/link/google/callback');
  assert(cb.body.code === 'good-code', 'link callback sent');
  await waitFor(async () => (await reqs(world, 'POST', '/cabinet/auth/device/attach')).length === 1, { what: 'the device attached' });
  await page.waitForSelector('[data-signout]');
  await page.click('[data-signout]');
  await page.click('[data-confirm]');
  await page.waitForSelector('.orv-signin-sheet [data-signin="login"] [data-tg="waiting"]', { timeout: 20000 });
  await waitFor(async () => (await userId(page)) !== null, { what: 'a guest behind the sheet' });
  await page.waitForTimeout(300);
  assert(await page.$('.orv-signin-sheet'), 'the sheet stays open for the new guest');
  await shot(page, 'signin-overlay-dark-ru');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.orv-signin-sheet', { state: 'detached' });
  await context.close();
});

test('sign-in: OAuth link: a way that belongs to another account starts the merge', async (world) => {
  await control(world, 'account/set', { oauthMerge: true });
  const { page, context } = await linkSheet(world);
  await playBrowser(page);
  await page.click('.orv-oauth[data-provider="vk"]');
  await page.waitForSelector('[data-screen="merge"] [data-merge-submit]', { timeout: 6000 });
  assert(!(await page.$('.orv-rail')), 'the merge screen replaces everything');
  await context.close();
});

test('sign-in: e-mail sign-in: local checks, service errors, registration card, forgotten password, success', async (world) => {
  const { page, context } = await linkedStart(world, { colorScheme: 'light', locale: 'en-US', storage: { cabinet_language: 'en' } });
  await page.click('[data-email-toggle]');
  const err = async () => (await page.waitForSelector('[data-error]'), page.textContent('[data-error]'));
  const submit = async (email, password) => {
    await page.fill('input[name="email"]', email);
    await page.fill('input[name="password"]', password);
    await page.click('[data-email-submit]');
  };
  await submit('anna@example', 'x');
  assert((await err()) === 'Enter a valid email address.', 'invalid address');
  assert((await reqs(world, 'POST', '/cabinet/auth/email/login')).length === 0, 'nothing sent');
  await submit(' anna@example.com ', 'wrong');
  await waitFor(async () => (await err()) === 'Wrong email or password.', { what: 'bad credentials' });
  assert((await reqs(world, 'POST', '/cabinet/auth/email/login'))[0].body.email === 'anna@example.com', 'trimmed address');

  await page.click('[data-forgot]');
  await page.waitForSelector('[data-forgot-sent]');
  assert((await reqs(world, 'POST', '/cabinet/auth/password/forgot'))[0].body.email === 'anna@example.com', 'forgot sent');

  await page.click('[data-tab="register"]');
  await page.fill('input[name="first_name"]', 'Anna');
  await submit('anna@example.com', 'longenough');
  await page.fill('input[name="repeat"]', 'different1');
  await page.click('[data-email-submit]');
  assert((await err()) === "The passwords don't match.", 'mismatch');
  await page.fill('input[name="password"]', 'short');
  await page.fill('input[name="repeat"]', 'short');
  await page.click('[data-email-submit]');
  assert((await err()) === 'The password must be at least 8 characters long.', 'short');
  assert((await reqs(world, 'POST', '/cabinet/auth/email/register/standalone')).length === 0, 'nothing sent yet');
  await page.fill('input[name="password"]', 'longenough');
  await page.fill('input[name="repeat"]', 'longenough');
  await page.click('[data-email-submit]');
  await waitFor(async () => (await err()) === 'This email is already registered. Sign in instead.', { what: 'taken' });

  await page.fill('input[name="email"]', 'new.user@example.com');
  await page.click('[data-email-submit]');
  await page.waitForSelector('[data-card="check-email"]');
  assert((await page.textContent('[data-card="check-email"]')).includes('new.user@example.com'), 'address shown');
  const [reg] = await reqs(world, 'POST', '/cabinet/auth/email/register/standalone');
  assert(reg.body.language === 'en' && reg.body.first_name === 'Anna', 'language and name sent: ' + JSON.stringify(reg.body));
  await shot(page, 'signin-check-email-light-en');
  await page.click('[data-card="check-email"] button');

  await submit('new.user@example.com', 'longenough');
  await waitFor(async () => (await err()) === 'Confirm your email first: open the link we sent you.', { what: 'not verified' });
  await submit('anna@example.com', 'correct-horse');
  await page.waitForSelector('.orv-rail', { timeout: 6000 });
  await context.close();
});

test('sign-in: e-mail link: a 5-character password is sent; a taken address asks for the code, then merges', async (world) => {
  const { page, context } = await linkSheet(world);
  await page.click('[data-email-toggle]');
  assert(!(await page.$('[data-tab]')), 'no tabs in link mode');
  await page.fill('input[name="email"]', 'guest.mail@example.com');
  await page.fill('input[name="password"]', '12345');
  await page.click('[data-email-submit]');
  await page.waitForSelector('[data-card="check-email"]');
  const [r] = await reqs(world, 'POST', '/cabinet/auth/email/register');
  assert(r.body.password === '12345' && r.body.email === 'guest.mail@example.com', 'sent as typed');
  await page.click('[data-card="check-email"] button');
  await page.fill('input[name="email"]', 'anna@example.com');
  await page.fill('input[name="password"]', 'whatever');
  await page.click('[data-email-submit]');
  await page.waitForSelector('[data-card="merge-code"]');
  await shot(page, 'signin-merge-code-dark-ru');
  await page.fill('[data-card="merge-code"] input', '000000');
  await page.click('[data-card="merge-code"] button[type="submit"]');
  await page.waitForSelector('[data-error]');
  assert((await page.textContent('[data-error]')).includes('Код неверный'), 'wrong code text');
  await page.fill('[data-card="merge-code"] input', '123456');
  await page.click('[data-card="merge-code"] button[type="submit"]');
  await page.waitForSelector('[data-screen="merge"] [data-merge-submit]');
  await page.click('[data-merge-cancel]');
  await page.waitForSelector('.orv-rail');
  await context.close();
});

test('sign-in: device accounts: only other guests are listed; 403 asks for the usual sign-in; a switch signs in', async (world) => {
  const r = await openPage(world);
  await r.page.waitForSelector('.orv-rail');
  const me = await userId(r.page);
  await control(world, 'account/set', {
    deviceAccounts: [
      { user_id: me, title: 'Этот гость', is_guest: true, is_current: true, has_subscription: false, balance_kopeks: 0 },
      { user_id: 5001, title: 'Гость 5001', is_guest: true, is_current: false, has_subscription: true, balance_kopeks: 15050 },
      { user_id: 5002, title: 'Гость 5002', is_guest: true, is_current: false, has_subscription: false, balance_kopeks: 0, needsLogin: true },
      { user_id: 5003, title: 'Аккаунт', is_guest: false, is_current: false, has_subscription: true, balance_kopeks: 0 },
    ],
  });
  await r.context.close();
  const { page, context } = await linkSheet(world);
  await page.waitForSelector('[data-device-accounts]');
  const titles = await page.$$eval('.orv-device-account strong', (l) => l.map((e) => e.textContent));
  assert(titles.join() === 'Гость 5001,Гость 5002', 'listed: ' + titles);
  assert((await page.textContent('[data-user="5001"]')).includes('Есть подписка, 150.50 ₽'), 'subscription and balance');
  await page.click('[data-user="5002"]');
  await page.waitForSelector('[data-error]');
  assert((await page.textContent('[data-error]')).includes('обычным способом'), 'needs the usual sign-in');
  const before = await userId(page);
  assert(before !== 5002, 'session untouched');
  await page.click('[data-user="5001"]');
  await page.waitForSelector('.orv-signin-sheet', { state: 'detached' });
  assert((await userId(page)) === 5001, 'switched');
  const [sw] = await reqs(world, 'POST', '/cabinet/auth/device/switch');
  assert(sw.body.device_secret && sw.body.device_id && !sw.headers.authorization, 'device credentials, no bearer');
  await context.close();
});
