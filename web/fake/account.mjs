// The fake service's account pages and sign-in ways: in-memory balance, transactions,
// devices, referrals, notifications and linked providers per user, Telegram attempts,
// OAuth passes, e-mail accounts and merges. Test control: /__fake/account/*.
import { randomBytes } from 'node:crypto';

const day = 86400e3;
const iso = (msAgo) => new Date(Date.now() - msAgo).toISOString();

function seedAccount(user) {
  return {
    balance: 125050,
    transactions: [
      { id: 1, created_at: iso(1 * day), type: 'deposit', description: 'Пополнение картой', amount_kopeks: 50000 },
      { id: 2, created_at: iso(3 * day), type: 'subscription_payment', description: 'Стандарт, 1 месяц', amount_kopeks: -29900 },
      { id: 3, created_at: iso(9 * day), type: 'refund', description: '', amount_kopeks: -15000 },
      { id: 4, created_at: iso(12 * day), type: 'referral_reward', description: 'Бонус за друга', amount_kopeks: 10050 },
      { id: 5, created_at: iso(20 * day), type: 'deposit', description: 'Пополнение через СБП', amount_kopeks: 100000 },
      { id: 6, created_at: iso(40 * day), type: 'deposit', description: 'Пополнение картой', amount_kopeks: 15000 },
      { id: 7, created_at: iso(60 * day), type: 'deposit', description: 'Пополнение картой', amount_kopeks: 15000 },
      { id: 8, created_at: iso(90 * day), type: 'deposit', description: 'Пополнение картой', amount_kopeks: 15000 },
    ],
    autopay: false,
    devices: [
      { hwid: 'this-computer-hwid', platform: 'Linux', device_model: 'ThinkPad', local_name: null, created_at: iso(30 * day), first_seen_at: iso(30 * day), last_seen_at: iso(0) },
      { hwid: 'a1b2c3d4e5f6a7b8', platform: 'iOS', device_model: 'iPhone 15', local_name: 'Телефон Ани', created_at: iso(50 * day), first_seen_at: iso(50 * day), last_seen_at: iso(2 * day) },
      { hwid: 'ffee0011ddcc2233', platform: 'Android', device_model: 'Galaxy Tab S9', local_name: null, created_at: iso(80 * day), first_seen_at: iso(80 * day), last_seen_at: iso(20 * day) },
    ],
    deviceLimit: 5,
    referrals: [
      { id: 11, first_name: 'Марина', username: 'marina', created_at: iso(70 * day), has_subscription: true, has_paid: true },
      { id: 12, first_name: '', username: 'oleg_k', created_at: iso(40 * day), has_subscription: true, has_paid: false },
      { id: 13, first_name: 'Pavel', username: null, created_at: iso(20 * day), has_subscription: false, has_paid: true },
      { id: 14, first_name: null, username: null, created_at: iso(5 * day), has_subscription: false, has_paid: false },
    ],
    earnings: [
      { created_at: iso(2 * day), amount_kopeks: 4500, referral_first_name: 'Марина', referral_username: 'marina' },
      { created_at: iso(35 * day), amount_kopeks: 9000, referral_first_name: 'Марина', referral_username: 'marina' },
      { created_at: iso(65 * day), amount_kopeks: 3000, referral_first_name: 'Pavel', referral_username: null },
    ],
    partnerStatus: 'approved',
    withdrawals: [],
    notifications: {
      subscription_expiry_enabled: true,
      subscription_expiry_days: 3,
      balance_low_enabled: false,
      traffic_warning_enabled: true,
      traffic_warning_percent: 80,
      news_enabled: false,
      promo_offers_enabled: false,
    },
    linked: { telegram: null, google: null, apple: null, yandex: null, vk: null, discord: null, email: user.email ?? null },
  };
}

const PROMO = { WELCOME: 'welcome', EXPIRED: 'expired', USED: 'used', WEIRD: 'something_new' };

export function accountRoutes({ state, send, session }) {
  const acc = new Map(); // user id -> account
  const a = (user) => {
    if (!acc.has(user.id)) acc.set(user.id, seedAccount(user));
    return acc.get(user.id);
  };
  const x = (state.account = {
    failures: {}, // "METHOD /path" -> status the next calls answer with
    telegram: new Map(), // token -> {mode, userId, status: 'waiting'|'ok'|'merge'|'expired'}
    oauth: new Map(), // state -> {provider, mode, userId}
    emails: new Map([['anna@example.com', { password: 'correct-horse', verified: true, userId: null }]]),
    merges: new Map(), // token -> {primaryId, secondaryId}
    deviceAccounts: [],
    promoCalls: 0,
  });

  const newUser = (fields) => {
    const id = state.nextUser++;
    const u = { id, telegram_id: null, email: null, username: null, first_name: null, auth_type: 'email', language: 'ru', created_at: new Date().toISOString(), ...fields };
    state.users.set(id, u);
    return u;
  };
  const mergeFor = (primary, secondary) => {
    const token = 'mrg_' + randomBytes(6).toString('hex');
    x.merges.set(token, { primaryId: primary.id, secondaryId: secondary.id });
    return token;
  };
  const anotherAccount = () => newUser({ username: 'anna_tg', first_name: 'Анна', telegram_id: 777001, auth_type: 'telegram' });

  const publicApi = {
    'POST /cabinet/auth/deeplink/request': (req, res) => {
      const token = 'tg_' + randomBytes(6).toString('hex');
      x.telegram.set(token, { mode: 'login', status: 'waiting' });
      return send(res, 200, { token, bot_username: 'orvantide_bot', expires_in: x.telegramTtl ?? 300 });
    },
    'POST /cabinet/auth/deeplink/poll': (req, res, body) => {
      const t = x.telegram.get(body?.token);
      if (!t || t.status === 'expired') return send(res, 410, { detail: 'expired' });
      if (t.status === 'ok') {
        const u = state.users.get(t.userId) ?? anotherAccount();
        return send(res, 200, { ...session(u.id), user: u });
      }
      if (t.status === 'merge') return send(res, 409, { detail: { merge_token: t.mergeToken } });
      return send(res, 200, { status: 'pending' });
    },
    'GET /cabinet/auth/oauth/providers': (req, res) =>
      send(res, 200, { providers: [{ name: 'google', display_name: 'Google' }, { name: 'yandex', display_name: 'Yandex' }, { name: 'vk', display_name: 'VK' }] }),
    'POST /cabinet/auth/email/login': (req, res, body) => {
      const e = x.emails.get(String(body?.email ?? '').toLowerCase());
      if (!e || e.password !== body?.password) return send(res, 401, { detail: 'Invalid email or password' });
      if (!e.verified) return send(res, 403, { detail: 'Please verify your email first' });
      if (!e.userId) e.userId = newUser({ email: body.email, first_name: 'Анна' }).id;
      return send(res, 200, { ...session(e.userId), user: state.users.get(e.userId) });
    },
    'POST /cabinet/auth/email/register/standalone': (req, res, body) => {
      const email = String(body?.email ?? '').toLowerCase();
      if (x.emails.has(email)) return send(res, 400, { detail: 'Email already registered' });
      x.emails.set(email, { password: body?.password, verified: false, userId: null, firstName: body?.first_name });
      return send(res, 200, { email, message: 'check your inbox' });
    },
    'POST /cabinet/auth/password/forgot': (req, res) => send(res, 200, { ok: true }),
    'POST /cabinet/auth/device/accounts': (req, res) => send(res, 200, { accounts: x.deviceAccounts }),
    'GET /cabinet/branding': (req, res) => send(res, 200, { name: 'Orvantide' }),
    'GET /cabinet/branding/email-auth': (req, res) => send(res, 200, { enabled: x.emailAuth !== false }),
  };
  // Switching to another guest account of this device.
  const switchRoute = (req, res, body) => {
    const acct = x.deviceAccounts.find((d) => d.user_id === body?.user_id);
    if (!acct) return send(res, 404, { detail: 'no such account' });
    if (acct.needsLogin) return send(res, 403, { detail: 'login required' });
    let u = state.users.get(acct.user_id);
    if (!u) {
      u = { id: acct.user_id, telegram_id: null, email: null, username: null, first_name: null, auth_type: 'device', language: 'ru', created_at: iso(10 * day) };
      state.users.set(u.id, u);
    }
    return send(res, 200, { ...session(u.id), user: u });
  };
  publicApi['POST /cabinet/auth/device/switch'] = switchRoute;

  const privateApi = {
    'GET /cabinet/balance': (req, res, b, u) => send(res, 200, { balance_kopeks: a(u).balance }),
    'GET /cabinet/balance/transactions': (req, res, b, u, url) => {
      const per = Number(url.searchParams.get('per_page') ?? 20);
      const page = Number(url.searchParams.get('page') ?? 1);
      const all = a(u).transactions;
      return send(res, 200, { items: all.slice((page - 1) * per, page * per), total: all.length });
    },
    'GET /cabinet/balance/payment-methods': (req, res) =>
      send(res, 200, [
        { id: 'yookassa', name: 'Банковская карта', description: 'Visa, Mastercard, МИР (от 100 до 50000 ₽)', is_available: true, min_amount_kopeks: 10000, max_amount_kopeks: 5000000, options: [{ id: 'card', name: 'Карта' }, { id: 'sbp', name: 'СБП' }] },
        { id: 'telegram_stars', name: 'Telegram Stars', description: '', is_available: true, min_amount_kopeks: 10000, max_amount_kopeks: 100000 },
        { id: 'crypto', name: 'Криптовалюта', description: '', is_available: false, min_amount_kopeks: 50000, max_amount_kopeks: 10000000 },
      ]),
    'POST /cabinet/balance/topup': (req, res, body) => {
      if (!body?.amount_kopeks && !body?.amount_minor) return send(res, 422, { detail: [{ loc: ['body', 'amount_kopeks'], msg: 'field required' }] });
      return send(res, 200, { payment_url: 'https://pay.orvantide.com/p/' + randomBytes(4).toString('hex') });
    },
    'POST /cabinet/balance/stars-invoice': (req, res) => send(res, 200, { invoice_url: 'https://t.me/$invoice123' }),
    'POST /cabinet/promocode/activate': (req, res, body, u) => {
      const code = String(body?.code ?? '').toUpperCase();
      const r = PROMO[code];
      if (r === 'welcome') {
        a(u).balance += 10000;
        return send(res, 200, { success: true, bonus_description: '+100 ₽ на баланс' });
      }
      if (!r) return send(res, 200, { success: false, error: 'not_found' });
      if (r === 'used') return send(res, 400, { detail: { code: 'already_used_by_user' } });
      return send(res, 200, { success: false, error: r });
    },
    'PATCH /cabinet/subscription/autopay': (req, res, body, u) => {
      a(u).autopay = !!body?.enabled;
      return send(res, 200, { autopay_enabled: a(u).autopay });
    },
    'GET /cabinet/subscription/devices': (req, res, b, u) => {
      const d = a(u);
      return send(res, 200, { devices: d.devices, device_limit: d.deviceLimit, total: d.devices.length });
    },
    'DELETE /cabinet/subscription/devices': (req, res, b, u) => {
      a(u).devices = [];
      return send(res, 200, { success: true });
    },
    'GET /cabinet/referral': (req, res, b, u) =>
      send(res, 200, {
        referral_link: 'https://t.me/orvantide_bot?start=ref_' + u.id,
        bot_referral_link: null,
        commission_percent: 20,
        total_earnings_kopeks: a(u).earnings.reduce((s, e) => s + e.amount_kopeks, 0),
        total_referrals: a(u).referrals.length,
      }),
    'GET /cabinet/referral/terms': (req, res) => send(res, 200, { commission_percent: 20, first_topup_bonus_kopeks: 10000, partner_section_visible: true }),
    'GET /cabinet/referral/list': (req, res, b, u) => send(res, 200, { items: a(u).referrals }),
    'GET /cabinet/referral/earnings': (req, res, b, u) => send(res, 200, { items: a(u).earnings }),
    'GET /cabinet/referral/partner/status': (req, res, b, u) => send(res, 200, { partner_status: a(u).partnerStatus }),
    'GET /cabinet/referral/withdrawal/balance': (req, res, b, u) => {
      const pending = a(u).withdrawals.length > 0;
      return send(res, 200, { available_total: pending ? 0 : 16500, is_withdrawal_enabled: true, can_request: !pending, cannot_request_reason: pending ? 'Заявка уже на рассмотрении' : null, requisites_text: null });
    },
    'POST /cabinet/referral/withdrawal/create': (req, res, body, u) => {
      if (!body?.payment_details) return send(res, 400, { detail: 'Укажите реквизиты' });
      a(u).withdrawals.push(body);
      return send(res, 200, { success: true });
    },
    'GET /cabinet/auth/account/linked-providers': (req, res, b, u) =>
      send(res, 200, { providers: Object.entries(a(u).linked).map(([provider, id]) => ({ provider, linked: !!id, identifier: id })) }),
    'GET /cabinet/notifications': (req, res, b, u) => send(res, 200, a(u).notifications),
    'PATCH /cabinet/notifications': (req, res, body, u) => {
      Object.assign(a(u).notifications, body ?? {});
      return send(res, 200, a(u).notifications);
    },
    'GET /cabinet/info/support-config': (req, res) => send(res, 200, { support_type: 'telegram', support_url: null, support_username: '@orvantide_support' }),
    'DELETE /cabinet/auth/me': (req, res, b, u) => {
      u.deleted = true;
      return send(res, 200, { success: true });
    },
    'POST /cabinet/auth/account/link/telegram/deeplink': (req, res, b, u) => {
      const token = 'tgl_' + randomBytes(6).toString('hex');
      x.telegram.set(token, { mode: 'link', status: 'waiting', userId: u.id });
      return send(res, 200, { token, bot_username: 'orvantide_bot', expires_in: x.telegramTtl ?? 300, miniapp_url: 'https://t.me/orvantide_bot/app?startapp=link_' + token });
    },
    'POST /cabinet/auth/account/link/telegram/deeplink/poll': (req, res, body, u) => {
      const t = x.telegram.get(body?.token);
      if (!t || t.status === 'expired') return send(res, 410, { detail: 'expired' });
      if (t.status === 'ok') {
        a(u).linked.telegram = '@anna_tg';
        u.telegram_id = 777001;
        return send(res, 200, { success: true });
      }
      if (t.status === 'merge') return send(res, 200, { merge_token: t.mergeToken });
      return send(res, 202, { status: 'pending' });
    },
    'POST /cabinet/auth/email/register': (req, res, body, u) => {
      const email = String(body?.email ?? '').toLowerCase();
      const e = x.emails.get(email);
      if (e) {
        if (!e.userId) e.userId = newUser({ email, first_name: 'Анна' }).id;
        x.pendingEmailMerge = mergeFor(u, state.users.get(e.userId));
        return send(res, 200, { merge_required: true, merge_verification: 'email_code', email });
      }
      x.emails.set(email, { password: body?.password, verified: false, userId: u.id });
      a(u).linked.email = email;
      u.email = email;
      return send(res, 200, { email });
    },
    'POST /cabinet/auth/email/merge/verify': (req, res, body) => {
      if (String(body?.code) !== '123456' || !x.pendingEmailMerge) return send(res, 400, { detail: 'invalid code' });
      return send(res, 200, { merge_token: x.pendingEmailMerge });
    },
  };

  // OAuth: the authorize address carries the state; the test plays the browser's
  // navigation to the callback address.
  const oauthStart = (mode) => (req, res, b, u, url, provider) => {
    const st = 'st_' + randomBytes(6).toString('hex');
    x.oauth.set(st, { provider, mode, userId: u?.id });
    x.lastOAuthState = st;
    // oauthBase: where the provider's pages live (a test's own loopback server).
    const base = x.oauthBase ?? 'https://oauth.example';
    return send(res, 200, { authorize_url: `${base}/${provider}/authorize?state=${st}`, state: st });
  };
  const oauthDone = (mode) => (req, res, body, u, url, provider) => {
    const pass = x.oauth.get(body?.state);
    if (!pass || pass.provider !== provider || body?.code !== 'good-code') return send(res, 400, { detail: 'OAuth failed' });
    x.oauth.delete(body.state);
    if (mode === 'login') {
      const nu = newUser({ email: `${provider}.user@example.com`, first_name: 'Анна', auth_type: provider });
      return send(res, 200, { ...session(nu.id), user: nu });
    }
    if (x.oauthMerge) {
      return send(res, 200, { merge_required: true, merge_token: mergeFor(u, anotherAccount()) });
    }
    a(u).linked[provider] = `${provider}.user@example.com`;
    return send(res, 200, { success: true });
  };

  const patterns = [
    [/^GET \/cabinet\/auth\/oauth\/([a-z]+)\/authorize$/, oauthStart('login'), false],
    [/^POST \/cabinet\/auth\/oauth\/([a-z]+)\/callback$/, oauthDone('login'), false],
    [/^GET \/cabinet\/auth\/account\/link\/([a-z]+)\/init$/, oauthStart('link'), true],
    [/^POST \/cabinet\/auth\/account\/link\/([a-z]+)\/callback$/, oauthDone('link'), true],
    [
      /^PATCH \/cabinet\/subscription\/devices\/([^/]+)\/name$/,
      (req, res, body, u, url, hwid) => {
        const d = a(u).devices.find((v) => v.hwid === hwid);
        if (!d) return send(res, 404, { detail: 'no such device' });
        d.local_name = body?.name ?? null;
        return send(res, 200, d);
      },
      true,
    ],
    [
      /^DELETE \/cabinet\/subscription\/devices\/([^/]+)$/,
      (req, res, body, u, url, hwid) => {
        a(u).devices = a(u).devices.filter((v) => v.hwid !== hwid);
        return send(res, 200, { success: true });
      },
      true,
    ],
    [
      /^GET \/cabinet\/auth\/merge\/([^/]+)$/,
      (req, res, body, u, url, token) => {
        const m = x.merges.get(token);
        if (!m) return send(res, 404, { detail: 'merge not found' });
        const view = (id, sub) => {
          const v = state.users.get(id) ?? { id };
          return { id, username: v.username, email: v.email, first_name: v.first_name, balance_kopeks: id === m.primaryId ? 125050 : 4000, auth_methods: id === m.primaryId ? ['device'] : ['telegram', 'email', 'passkey'], subscription: sub };
        };
        return send(res, 200, {
          primary: view(m.primaryId, { is_trial: true, tariff_name: 'Пробный', end_date: iso(-2 * day), status: 'trial' }),
          secondary: view(m.secondaryId, { is_trial: false, tariff_name: 'Стандарт', end_date: iso(-40 * day), status: 'active' }),
        });
      },
      false,
    ],
    [
      /^POST \/cabinet\/auth\/merge\/([^/]+)$/,
      (req, res, body, u, url, token) => {
        const m = x.merges.get(token);
        if (!m) return send(res, 404, { detail: 'merge not found' });
        if (x.mergeFails) return send(res, 400, { detail: 'Слияние временно недоступно' });
        x.merges.delete(token);
        x.lastMerge = { token, keep: body?.keep_subscription_from };
        const keep = state.users.get(m.primaryId) ?? anotherAccount();
        return send(res, 200, { ...session(keep.id), user: keep });
      },
      false,
    ],
  ];

  const SWITCHES = { telegramTtl: null, oauthMerge: false, mergeFails: false, deviceAccounts: [], oauthBase: null, pendingEmailMerge: null };
  // Every test starts with the plain switches; users and their accounts stay.
  function reset() {
    Object.assign(x, structuredClone(SWITCHES));
    x.telegram.clear();
    x.oauth.clear();
  }

  function control(path, body) {
    if (path === '/__fake/account/telegram') {
      // {outcome: 'ok'|'merge'|'expired', token?} for the newest (or the named) attempt.
      const token = body.token ?? [...x.telegram.keys()].pop();
      const t = x.telegram.get(token);
      if (!t) return { error: 'no attempt' };
      t.status = body.outcome;
      if (body.outcome === 'merge' && body.mergeToken) {
        // A token the service no longer knows: the merge preview fails.
        t.mergeToken = body.mergeToken;
      } else if (body.outcome === 'merge') {
        const other = anotherAccount();
        const cur = state.users.get(t.userId) ?? state.users.get(body.userId) ?? newUser({ auth_type: 'device' });
        t.mergeToken = mergeFor(cur, other);
      }
      if (body.outcome === 'ok' && t.mode === 'login') t.userId = anotherAccount().id;
      return { token, ...t };
    }
    if (path === '/__fake/account/set') {
      // Plain switches: telegramTtl, oauthMerge, mergeFails, deviceAccounts, oauthBase.
      Object.assign(x, body);
      return { ok: true };
    }
    if (path === '/__fake/account/state') {
      return { lastOAuthState: x.lastOAuthState, lastMerge: x.lastMerge, accounts: Object.fromEntries([...acc].map(([k, v]) => [k, { ...v }])) };
    }
    if (path === '/__fake/account/merge') {
      // A merge offer between the named user and a fresh account, for the merge screen alone.
      const cur = state.users.get(body.userId);
      return { token: mergeFor(cur ?? anotherAccount(), anotherAccount()) };
    }
    return null;
  }

  function match(key) {
    for (const [re, fn, priv] of patterns) {
      const m = re.exec(key);
      if (m) return { fn, priv, arg: decodeURIComponent(m[1]) };
    }
    return null;
  }

  return { publicApi, privateApi, match, control, reset };
}
