import { describe, expect, it } from 'vitest';
import { callbackOutcome, oauthErrorKey, runOAuthBrowser, type BrowserDeps } from './oauth';

describe('a completed navigation of the OAuth window', () => {
  const cb = 'https://cabinet.orvantide.com/auth/oauth/callback';
  it.each([
    ['the provider page itself', 'https://accounts.example/o/authorize?state=s1', null],
    ['not an address', 'about:blank', null],
    ['garbage', 'not a url', null],
    ['callback without code', `${cb}?state=s1`, null],
    ['callback without state', `${cb}?code=c`, null],
    ['callback with an error', `${cb}?error=access_denied&state=s1`, { error: 'access_denied' }],
    ['callback with an empty error', `${cb}?error=`, { error: 'oauth_error' }],
    ['another state', `${cb}?code=c&state=s2`, { error: 'state_mismatch' }],
    ['the expected state', `${cb}?code=c&state=s1`, { ok: { code: 'c', state: 's1' } }],
    ['with a device id', `${cb}?code=c&state=s1&device_id=d9`, { ok: { code: 'c', state: 's1', deviceId: 'd9' } }],
    ['a prefixed callback path', 'http://127.0.0.1:8080/cabinet/auth/oauth/callback/google?code=c&state=s1', { ok: { code: 'c', state: 's1' } }],
  ])('%s', (_n, url, want) => expect(callbackOutcome(url, 's1')).toEqual(want));

  it.each([
    ['closed', null],
    ['timeout', 'app.auth.errors.oauthTimeout'],
    ['state_mismatch', 'app.auth.errors.oauthFailed'],
    ['open_failed', 'app.auth.errors.oauthFailed'],
    ['access_denied', 'app.auth.errors.oauthFailed'],
  ])('failure %s shows %s', (m, key) => expect(oauthErrorKey(m)).toBe(key));
});

/** A scripted stand-in for the program's browser window. */
function fakeBrowser(openFails?: unknown) {
  const listeners = new Map<string, ((d: unknown) => void)[]>();
  const timers: { fn: () => void; ms: number; cleared: boolean }[] = [];
  const log: string[] = [];
  const deps: BrowserDeps = {
    listen(event, cb) {
      listeners.set(event, [...(listeners.get(event) ?? []), cb]);
      log.push('listen ' + event);
      return () => {
        listeners.set(event, (listeners.get(event) ?? []).filter((c) => c !== cb));
        log.push('unlisten ' + event);
      };
    },
    async open(options) {
      log.push('open ' + String(options.url));
      if (openFails !== undefined) throw openFails;
      return null;
    },
    async close() {
      log.push('close');
      return null;
    },
    setTimer(fn, ms) {
      const t = { fn, ms, cleared: false };
      timers.push(t);
      return t;
    },
    clearTimer(t) {
      (t as { cleared: boolean }).cleared = true;
    },
  };
  const emit = (event: string, data: unknown) => (listeners.get(event) ?? []).slice().forEach((c) => c(data));
  const count = () => [...listeners.values()].reduce((n, l) => n + l.length, 0);
  return { deps, emit, timers, log, count };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the browser pass', () => {
  it('ignores redirects until the callback, then succeeds, closes the window and stops listening once', async () => {
    const b = fakeBrowser();
    const p = runOAuthBrowser('https://id.example/authorize?state=s1', 's1', 'Cancel', b.deps, 1000);
    await settle();
    b.emit('browserPageNavigationCompleted', { url: 'https://id.example/login' });
    b.emit('browserPageNavigationCompleted', { url: 'https://cabinet.orvantide.com/auth/oauth/callback?state=s1' });
    b.emit('browserPageNavigationCompleted', { url: 'https://cabinet.orvantide.com/auth/oauth/callback?code=c&state=s1' });
    b.emit('browserClosed', null);
    await expect(p).resolves.toEqual({ code: 'c', state: 's1' });
    expect(b.count()).toBe(0);
    expect(b.log.filter((l) => l === 'close')).toHaveLength(1);
    expect(b.timers[0]!.cleared).toBe(true);
  });

  it('opens the window with the cancel text and the toolbar options', async () => {
    const b = fakeBrowser();
    const opened: Record<string, unknown>[] = [];
    const deps = { ...b.deps, open: async (o: Record<string, unknown>) => (opened.push(o), null) };
    void runOAuthBrowser('https://id.example/a', 's', 'Отмена', deps, 1000).catch(() => undefined);
    await settle();
    expect(opened[0]).toMatchObject({
      url: 'https://id.example/a',
      options: { showToolbar: true, showURL: false, clearCache: true, clearSessionCache: true, closeButtonText: 'Отмена', toolbarPosition: 0, customWebViewUserAgent: null },
    });
    b.emit('browserClosed', null);
  });

  it.each([
    ['a wrong state', (b: ReturnType<typeof fakeBrowser>) => b.emit('browserPageNavigationCompleted', { url: 'https://x.example/auth/oauth/callback?code=c&state=evil' }), 'state_mismatch'],
    ['the provider error', (b: ReturnType<typeof fakeBrowser>) => b.emit('browserPageNavigationCompleted', { url: 'https://x.example/auth/oauth/callback?error=access_denied' }), 'access_denied'],
    ['the user closing the window', (b: ReturnType<typeof fakeBrowser>) => b.emit('browserClosed', null), 'closed'],
    ['the time limit', (b: ReturnType<typeof fakeBrowser>) => b.timers[0]!.fn(), 'timeout'],
  ])('fails on %s, closes and unlistens', async (_n, act, message) => {
    const b = fakeBrowser();
    const p = runOAuthBrowser('https://id.example/a', 's1', 'Cancel', b.deps, 180_000);
    await settle();
    expect(b.timers[0]!.ms).toBe(180_000);
    act(b);
    await expect(p).rejects.toThrow(message);
    expect(b.count()).toBe(0);
    expect(b.log.filter((l) => l === 'close')).toHaveLength(1);
  });

  it.each([
    [{ message: 'an http(s) url is required', code: 'bad_request' }, 'an http(s) url is required'],
    [new Error('window failed'), 'window failed'],
    ['plain text', 'open_failed'],
  ])('a failure to open (%j) fails with %s', async (err, message) => {
    const b = fakeBrowser(err);
    await expect(runOAuthBrowser('https://id.example/a', 's1', 'Cancel', b.deps, 1000)).rejects.toThrow(message);
    expect(b.count()).toBe(0);
  });
});
