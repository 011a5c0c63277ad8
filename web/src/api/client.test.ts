import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createAccountApi, isPublicPath } from './client';
import { tokenRefresher } from './tokens';

const b64url = (o: unknown) => btoa(JSON.stringify(o)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const jwt = (expInSeconds: number) => `h.${b64url({ exp: Math.floor(Date.now() / 1000) + expInSeconds })}.s`;

interface Seen {
  method: string;
  path: string;
  headers: Record<string, string>;
}

/** A fake service behind the page's fetch: answers by path, records every request. */
function fakeService(answer: (s: Seen, body: unknown) => { status: number; body?: unknown }) {
  const seen: Seen[] = [];
  vi.spyOn(window, 'fetch').mockImplementation(async (input, init) => {
    const req = new Request(input as RequestInfo, init);
    const headers: Record<string, string> = {};
    req.headers.forEach((v, k) => (headers[k] = v));
    const s = { method: req.method, path: new URL(req.url).pathname.replace(/^\/api/, ''), headers };
    seen.push(s);
    const text = req.method === 'GET' ? '' : await req.text();
    const a = answer(s, text ? JSON.parse(text) : null);
    return new Response(JSON.stringify(a.body ?? {}), { status: a.status, headers: { 'Content-Type': 'application/json' } });
  });
  return seen;
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  document.cookie = 'csrf_token=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/';
  Object.defineProperty(window, 'location', {
    value: { ...window.location, pathname: '/index.html', assign: vi.fn() },
    configurable: true,
  });
});

describe('public paths', () => {
  it.each([
    ['/cabinet/auth/refresh', true],
    ['/cabinet/auth/oauth/google/callback', true],
    ['/cabinet/landing/x', true],
    ['/cabinet/auth/me', false],
    ['/cabinet/auth/device/session', false],
    ['/cabinet/subscription', false],
  ])('%s public: %s', (p, want) => expect(isPublicPath(p)).toBe(want));
});

describe('AccountApi pipeline', () => {
  it('refreshes a token expiring within 30 s first, keeps one with 40 s', async () => {
    localStorage.setItem('refresh_token', 'R');
    const seen = fakeService((s) =>
      s.path === '/cabinet/auth/refresh' ? { status: 200, body: { access_token: 'FRESH' } } : { status: 200, body: { ok: 1 } },
    );
    const api = createAccountApi('https://cabinet.orvantide.com/api');
    const old = jwt(20);
    sessionStorage.setItem('access_token', old);
    await api.get('/cabinet/subscription');
    expect(seen.map((s) => s.path)).toEqual(['/cabinet/auth/refresh', '/cabinet/subscription']);
    expect(seen[1]!.headers.authorization).toBe('Bearer FRESH');

    seen.length = 0;
    const good = jwt(40);
    sessionStorage.setItem('access_token', good);
    await api.get('/cabinet/subscription');
    expect(seen.map((s) => s.path)).toEqual(['/cabinet/subscription']);
    expect(seen[0]!.headers.authorization).toBe('Bearer ' + good);
  });

  it('five calls at once with an expired token share one refresh', async () => {
    localStorage.setItem('refresh_token', 'R');
    sessionStorage.setItem('access_token', jwt(-100));
    const seen = fakeService((s) =>
      s.path === '/cabinet/auth/refresh' ? { status: 200, body: { access_token: jwt(900) } } : { status: 200 },
    );
    const api = createAccountApi('https://cabinet.orvantide.com/api');
    await Promise.all([1, 2, 3, 4, 5].map(() => api.get('/cabinet/balance')));
    expect(seen.filter((s) => s.path === '/cabinet/auth/refresh')).toHaveLength(1);
    expect(seen.filter((s) => s.path === '/cabinet/balance')).toHaveLength(5);
  });

  it('sends CSRF on changing requests, language and no bearer on public paths', async () => {
    sessionStorage.setItem('access_token', jwt(900));
    const seen = fakeService(() => ({ status: 200 }));
    const api = createAccountApi('https://cabinet.orvantide.com/api');
    await api.post('/cabinet/auth/email/login', { email: 'a@b.c' });
    await api.get('/cabinet/balance');
    await api.patch('/cabinet/notifications', {});
    expect(seen[0]!.headers.authorization).toBeUndefined();
    expect(seen[0]!.headers['x-csrf-token']).toMatch(/^[0-9a-f]{64}$/);
    expect(seen[1]!.headers['x-csrf-token']).toBeUndefined();
    expect(seen[2]!.headers['x-csrf-token']).toBe(seen[0]!.headers['x-csrf-token']);
    expect(seen[1]!.headers['x-cabinet-language']).toBe('ru');
  });

  it('retries a 401 once with a new token, and not a second time', async () => {
    localStorage.setItem('refresh_token', 'R');
    sessionStorage.setItem('access_token', jwt(900));
    const fresh = jwt(901);
    const seen = fakeService((s) => {
      if (s.path === '/cabinet/auth/refresh') return { status: 200, body: { access_token: fresh } };
      return { status: 401 };
    });
    const api = createAccountApi('https://cabinet.orvantide.com/api');
    await expect(api.get('/cabinet/auth/me')).rejects.toMatchObject({ response: { status: 401 } });
    expect(seen.map((s) => s.path)).toEqual(['/cabinet/auth/me', '/cabinet/auth/refresh', '/cabinet/auth/me']);
    expect(seen[2]!.headers.authorization).toBe('Bearer ' + fresh);
  });

  it('a 401 that arrives after a refresh has ended is answered by that refresh, not by a second one', async () => {
    localStorage.setItem('refresh_token', 'R');
    const old = jwt(900);
    const fresh = jwt(901);
    sessionStorage.setItem('access_token', old);
    let refreshed!: () => void;
    const refreshDone = new Promise<void>((r) => (refreshed = r));
    const seen = fakeService((s) => {
      if (s.path === '/cabinet/auth/refresh') return { status: 200, body: { access_token: fresh } };
      return s.headers.authorization === 'Bearer ' + fresh ? { status: 200, body: { ok: s.path } } : { status: 401 };
    });
    const fetchMock = window.fetch as unknown as { getMockImplementation(): (i: RequestInfo, n?: RequestInit) => Promise<Response> };
    const answer = fetchMock.getMockImplementation();
    vi.spyOn(window, 'fetch').mockImplementation(async (input, init) => {
      const r = await answer(input as RequestInfo, init);
      const url = new Request(input as RequestInfo, init).url;
      if (url.endsWith('/cabinet/auth/refresh')) setTimeout(refreshed, 0);
      // The slow call's 401 comes back only after the refresh has finished.
      if (url.endsWith('/cabinet/slow') && r.status === 401) await refreshDone.then(() => new Promise((x) => setTimeout(x, 20)));
      return r;
    });
    const api = createAccountApi('https://cabinet.orvantide.com/api');
    const [a, b] = await Promise.all([api.get('/cabinet/fast'), api.get('/cabinet/slow')]);
    expect([a.data, b.data]).toEqual([{ ok: '/cabinet/fast' }, { ok: '/cabinet/slow' }]);
    expect(seen.filter((x) => x.path === '/cabinet/auth/refresh')).toHaveLength(1);
    expect(seen.filter((x) => x.path === '/cabinet/slow').map((x) => x.headers.authorization)).toEqual(['Bearer ' + old, 'Bearer ' + fresh]);
  });

  it('a refused refresh clears the tokens and restarts the page at /login', async () => {
    localStorage.setItem('refresh_token', 'R');
    sessionStorage.setItem('access_token', jwt(900));
    fakeService((s) => (s.path === '/cabinet/auth/refresh' ? { status: 401 } : { status: 401 }));
    const api = createAccountApi('https://cabinet.orvantide.com/api');
    await expect(api.get('/cabinet/auth/me')).rejects.toBeDefined();
    expect(localStorage.getItem('refresh_token')).toBeNull();
    expect(sessionStorage.getItem('access_token')).toBeNull();
    expect(window.location.assign).toHaveBeenCalledWith('/login');
  });

  it('a refresh that cannot reach the service keeps the tokens and sends the call without a bearer', async () => {
    localStorage.setItem('refresh_token', 'R');
    sessionStorage.setItem('access_token', jwt(5));
    const seen: Seen[] = [];
    vi.spyOn(window, 'fetch').mockImplementation(async (input, init) => {
      const req = new Request(input as RequestInfo, init);
      if (req.url.endsWith('/cabinet/auth/refresh')) throw new TypeError('network down');
      const headers: Record<string, string> = {};
      req.headers.forEach((v, k) => (headers[k] = v));
      seen.push({ method: req.method, path: new URL(req.url).pathname, headers });
      return new Response('{}', { status: 200 });
    });
    const api = createAccountApi('https://cabinet.orvantide.com/api');
    await api.post('/cabinet/x', {});
    expect(tokenRefresher.transportFailure).toBe(true);
    expect(localStorage.getItem('refresh_token')).toBe('R');
    expect(seen[0]!.headers.authorization).toBeUndefined();
    expect(seen[0]!.headers['x-csrf-token']).toBeUndefined();
    expect(window.location.assign).not.toHaveBeenCalled();
  });
});
