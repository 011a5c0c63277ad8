// A fake account service for tests: in-memory users, devices and subscriptions, JWT-shaped
// tokens with a settable lifetime, a scenario switch and a request log. It also serves a
// built front end from the same origin. No dependencies beyond Node itself.
//
//   node fake/server.mjs [--port N] [--dist DIR] [--tls-cert FILE --tls-key FILE]
// prints "listening <url>" once ready. Test control lives under /__fake/.
import { createHmac, randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer as createHttp } from 'node:http';
import { createServer as createHttps } from 'node:https';
import { extname, join, normalize, resolve } from 'node:path';
import { readFileSync } from 'node:fs';
import { accountRoutes } from './account.mjs';

const SECRET = randomBytes(32);

const b64url = (v) => Buffer.from(typeof v === 'string' ? v : JSON.stringify(v)).toString('base64url');

export function makeToken(claims) {
  const head = b64url({ alg: 'HS256', typ: 'JWT' });
  const body = b64url(claims);
  const sig = createHmac('sha256', SECRET).update(head + '.' + body).digest('base64url');
  return `${head}.${body}.${sig}`;
}

export function readToken(token) {
  const parts = String(token ?? '').split('.');
  if (parts.length !== 3) return null;
  const sig = createHmac('sha256', SECRET).update(parts[0] + '.' + parts[1]).digest('base64url');
  if (sig !== parts[2]) return null;
  try {
    return JSON.parse(Buffer.from(parts[1], 'base64url').toString());
  } catch {
    return null;
  }
}

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.webp': 'image/webp',
  '.woff2': 'font/woff2',
};

function defaultScenario() {
  return {
    deviceSession: 200, // 200, 409, 403, 404 or 500
    health: 200, // 200, 500 or 503
    refusedRefresh: false,
    accessTtl: 900, // seconds
    revokedBefore: 0, // access tokens issued before this second (epoch) answer 401
    delays: {}, // path -> milliseconds
    languages: ['ru', 'en', 'ar', 'fa', 'de', 'ua', 'zh'],
    brandingColors: {},
    themes: { dark: true, light: true },
    subscriptionUrl: 'https://sub.orvantide.com/s/demo-token',
    referralAttached: false,
    backupUrl: 'https://backup.orvantide.com/s/backup',
    failing: [], // API paths (without "/api") that answer 503
    rescue: {}, // the rescue addresses: {sub_mirror, backup_sub, issued}
    subscription: undefined, // fields over the active plan below, or null for an account without one
  };
}

export function createFakeService({ dist } = {}) {
  const state = {
    scenario: defaultScenario(),
    log: [],
    users: new Map(), // id -> user
    devices: new Map(), // device_id -> {secret, userId}
    refreshTokens: new Map(), // token -> userId
    nextUser: 1001,
  };

  function userFor(deviceId, secret) {
    let d = state.devices.get(deviceId);
    if (!d) {
      const id = state.nextUser++;
      state.users.set(id, {
        id,
        telegram_id: null,
        email: null,
        username: null,
        first_name: null,
        auth_type: 'device',
        language: 'ru',
        created_at: new Date().toISOString(),
      });
      d = { secret, userId: id };
      state.devices.set(deviceId, d);
    }
    if (d.secret !== secret) return null;
    return state.users.get(d.userId);
  }

  function issue(userId) {
    const now = Math.floor(Date.now() / 1000);
    const access = makeToken({ sub: userId, iat: now, exp: now + state.scenario.accessTtl, n: randomBytes(4).toString('hex') });
    return access;
  }

  function session(userId) {
    const refresh = randomBytes(24).toString('hex');
    state.refreshTokens.set(refresh, userId);
    return { access_token: issue(userId), refresh_token: refresh, token_type: 'bearer' };
  }

  function authUser(req) {
    const h = req.headers.authorization ?? '';
    if (!h.startsWith('Bearer ')) return null;
    const claims = readToken(h.slice(7));
    if (!claims || typeof claims.exp !== 'number' || claims.exp <= Date.now() / 1000) return null;
    if (typeof claims.iat === 'number' && claims.iat < state.scenario.revokedBefore) return null;
    return state.users.get(claims.sub) ?? null;
  }

  const send = (res, status, body, headers = {}) => {
    const text = body === undefined ? '' : JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...headers });
    res.end(text);
  };

  const publicApi = {
    'POST /cabinet/auth/device/session': (req, res, body) => {
      const s = state.scenario.deviceSession;
      if (s !== 200) return send(res, s, { detail: 'scenario ' + s });
      const user = userFor(body?.device_id, body?.device_secret);
      if (!user) return send(res, 403, { detail: 'bad device secret' });
      return send(res, 200, { ...session(user.id), user, referral_attached: state.scenario.referralAttached });
    },
    'POST /cabinet/auth/device/switch': (req, res) => send(res, 404, { detail: 'no such account' }),
    'POST /cabinet/auth/refresh': (req, res, body) => {
      const userId = state.refreshTokens.get(body?.refresh_token);
      if (state.scenario.refusedRefresh || userId === undefined) return send(res, 401, { detail: 'refresh refused' });
      return send(res, 200, { access_token: issue(userId), token_type: 'bearer' });
    },
    'GET /cabinet/info/app-backup': (req, res) => send(res, 200, { enabled: true, url: state.scenario.backupUrl }),
  };

  const privateApi = {
    'GET /cabinet/auth/me': (req, res, body, user) => send(res, 200, user),
    'GET /cabinet/auth/me/is-admin': (req, res) => send(res, 200, { is_admin: false }),
    'POST /cabinet/auth/logout': (req, res) => send(res, 200, { ok: true }),
    'POST /cabinet/auth/device/attach': (req, res) => send(res, 200, { ok: true }),
    'GET /cabinet/subscription': (req, res) => {
      const over = state.scenario.subscription;
      if (over === null) return send(res, 200, { subscription: null });
      return send(res, 200, {
        subscription: {
          tariff_name: 'Стандарт',
          is_active: true,
          start_date: new Date(Date.now() - 10 * 86400e3).toISOString(),
          end_date: new Date(Date.now() + 20 * 86400e3).toISOString(),
          days_left: 20,
          traffic_limit_gb: 0,
          traffic_used_gb: 12.4,
          device_limit: 3,
          autopay_enabled: false,
          ...(over ?? {}),
        },
      });
    },
    'GET /cabinet/subscription/connection-link': (req, res) =>
      send(res, 200, { subscription_url: state.scenario.subscriptionUrl, hide_link: false }),
    'POST /cabinet/notifications/rescue': (req, res) => send(res, 200, state.scenario.rescue),
    'GET /cabinet/balance': (req, res) => send(res, 200, { balance_kopeks: 0 }),
    'GET /cabinet/wallet': (req, res) => send(res, 200, { currency: 'RUB', balance_kopeks: 0, reserve_minor: 0 }),
    'GET /cabinet/info/languages': (req, res) =>
      send(res, 200, { languages: state.scenario.languages.map((code) => ({ code })) }),
    'PATCH /cabinet/info/user/language': (req, res, body, user) => {
      user.language = body?.language ?? user.language;
      return send(res, 200, { language: user.language });
    },
    'GET /cabinet/branding/colors': (req, res) => send(res, 200, state.scenario.brandingColors),
    'GET /cabinet/branding/themes': (req, res) => send(res, 200, state.scenario.themes),
  };

  // Account pages and sign-in ways (fake/account.mjs).
  const account = accountRoutes({ state, send, session });
  Object.assign(publicApi, account.publicApi);
  Object.assign(privateApi, account.privateApi);

  async function control(req, res, path, body) {
    if (path.startsWith('/__fake/account/')) {
      const r = account.control(path, body);
      return r ? send(res, 200, r) : send(res, 404, { detail: 'unknown control' });
    }
    if (path === '/__fake/scenario' && req.method === 'POST') {
      state.scenario = { ...state.scenario, ...body };
      return send(res, 200, state.scenario);
    }
    if (path === '/__fake/reset' && req.method === 'POST') {
      state.scenario = defaultScenario();
      state.log = [];
      account.reset();
      return send(res, 200, { ok: true });
    }
    if (path === '/__fake/log') return send(res, 200, state.log);
    if (path === '/__fake/clear-log' && req.method === 'POST') {
      state.log = [];
      return send(res, 200, { ok: true });
    }
    if (path === '/__fake/token' && req.method === 'POST') {
      // A token for a user with a chosen lifetime (seconds, may be negative).
      const now = Math.floor(Date.now() / 1000);
      return send(res, 200, { access_token: makeToken({ sub: body.userId, iat: now, exp: now + body.ttl }) });
    }
    return send(res, 404, { detail: 'unknown control' });
  }

  async function serveStatic(req, res, path) {
    if (!dist) return send(res, 404, { detail: 'not found' });
    const root = resolve(dist);
    let file = normalize(join(root, decodeURIComponent(path)));
    if (!file.startsWith(root)) return send(res, 403, { detail: 'forbidden' });
    if (path === '/' || path === '/login' || !extname(path)) file = join(root, 'index.html');
    try {
      const data = await readFile(file);
      res.writeHead(200, { 'Content-Type': MIME[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(data);
    } catch {
      send(res, 404, { detail: 'not found' });
    }
  }

  async function handle(req, res) {
    const url = new URL(req.url, 'http://fake');
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString();
    let body = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = null;
    }
    const path = url.pathname;
    if (path.startsWith('/__fake/')) return control(req, res, path, body ?? {});
    const isApi = path.startsWith('/api/') || path === '/health/unified';
    if (!isApi) return serveStatic(req, res, path);
    state.log.push({ at: Date.now(), method: req.method, path, headers: req.headers, body });
    const delay = state.scenario.delays[path] ?? 0;
    if (delay > 0) await new Promise((r) => setTimeout(r, delay));
    if (path === '/health/unified') return send(res, state.scenario.health, { status: state.scenario.health === 200 ? 'ok' : 'down' });
    if (state.scenario.failing.includes(path.slice(4))) return send(res, 503, { detail: 'scenario 503' });
    const key = `${req.method} ${path.slice(4)}`;
    if (publicApi[key]) return publicApi[key](req, res, body);
    if (privateApi[key]) {
      const user = authUser(req);
      if (!user) return send(res, 401, { detail: 'Not authenticated' });
      return privateApi[key](req, res, body, user, url);
    }
    if (publicApi[key] === undefined) {
      const m = account.match(key);
      if (m) {
        const user = authUser(req);
        if (m.priv && !user) return send(res, 401, { detail: 'Not authenticated' });
        return m.fn(req, res, body, user, url, m.arg);
      }
    }
    return send(res, 404, { detail: 'Not found' });
  }

  return { state, handle };
}

export function startFakeService({ port = 0, host = '127.0.0.1', dist, tls } = {}) {
  const svc = createFakeService({ dist });
  const handler = (req, res) => {
    svc.handle(req, res).catch((e) => {
      res.writeHead(500);
      res.end(String(e));
    });
  };
  const server = tls ? createHttps({ cert: tls.cert, key: tls.key }, handler) : createHttp(handler);
  return new Promise((resolveStart) => {
    server.listen(port, host, () => {
      const a = server.address();
      const url = `${tls ? 'https' : 'http'}://${host}:${a.port}`;
      resolveStart({ ...svc, server, url, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const args = process.argv.slice(2);
  const opt = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const cert = opt('--tls-cert');
  const key = opt('--tls-key');
  const svc = await startFakeService({
    port: Number(opt('--port') ?? 0),
    host: opt('--host') ?? '127.0.0.1',
    dist: opt('--dist'),
    tls: cert && key ? { cert: readFileSync(cert), key: readFileSync(key) } : undefined,
  });
  console.log('listening ' + svc.url);
}
