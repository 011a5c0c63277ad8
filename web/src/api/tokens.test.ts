import { beforeEach, describe, expect, it, vi } from 'vitest';
import { clearTokens, isTokenExpired, migrateTokenStorage, TokenRefresher } from './tokens';

const b64url = (o: unknown) => btoa(JSON.stringify(o)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const jwt = (payload: unknown) => `${b64url({ alg: 'none' })}.${b64url(payload)}.sig`;
const NOW = 1_800_000_000_000;

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
});

describe('token expiry', () => {
  it.each([
    ['exp in 40 s', jwt({ exp: NOW / 1000 + 40 }), false],
    ['exp in 31 s', jwt({ exp: NOW / 1000 + 31 }), false],
    ['exp in 30 s', jwt({ exp: NOW / 1000 + 30 }), true],
    ['exp in 20 s', jwt({ exp: NOW / 1000 + 20 }), true],
    ['exp passed', jwt({ exp: NOW / 1000 - 1 }), true],
    ['exp as text', jwt({ exp: String(NOW / 1000 + 500) }), true],
    ['no exp', jwt({ sub: 1 }), true],
    ['two parts', 'a.b', true],
    ['four parts', 'a.b.c.d', true],
    ['payload not JSON', 'a.' + btoa('nope') + '.c', true],
    ['empty', '', true],
    ['missing', null, true],
  ])('%s', (_, token, expired) => {
    expect(isTokenExpired(token, NOW)).toBe(expired);
  });
});

describe('token storage', () => {
  it('moves tokens to their own storages and clears both', () => {
    localStorage.setItem('access_token', 'A');
    sessionStorage.setItem('refresh_token', 'R');
    migrateTokenStorage();
    expect(sessionStorage.getItem('access_token')).toBe('A');
    expect(localStorage.getItem('access_token')).toBeNull();
    expect(localStorage.getItem('refresh_token')).toBe('R');
    expect(sessionStorage.getItem('refresh_token')).toBeNull();
    localStorage.setItem('user', 'u');
    clearTokens();
    expect([sessionStorage.length, localStorage.length]).toEqual([0, 0]);
  });
});

describe('TokenRefresher', () => {
  it('runs one refresh for every caller waiting at once', async () => {
    localStorage.setItem('refresh_token', 'R');
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const post = vi.fn(async () => {
      await gate;
      return { status: 200, body: { access_token: 'NEW' } };
    });
    const r = new TokenRefresher(post, () => 'https://x/api');
    const waits = Array.from({ length: 5 }, () => r.refresh());
    release();
    expect(await Promise.all(waits)).toEqual(['NEW', 'NEW', 'NEW', 'NEW', 'NEW']);
    expect(post).toHaveBeenCalledOnce();
    expect(post).toHaveBeenCalledWith('https://x/api/cabinet/auth/refresh', { refresh_token: 'R' }, 30_000);
    expect(sessionStorage.getItem('access_token')).toBe('NEW');
    expect(localStorage.getItem('refresh_token')).toBe('R');
    await r.refresh();
    expect(post).toHaveBeenCalledTimes(2);
  });

  it('tells a transport failure from a refusal', async () => {
    localStorage.setItem('refresh_token', 'R');
    const down = new TokenRefresher(async () => {
      throw new TypeError('network');
    });
    expect(await down.refresh()).toBeNull();
    expect(down.transportFailure).toBe(true);
    const refused = new TokenRefresher(async () => ({ status: 401, body: {} }));
    expect(await refused.refresh()).toBeNull();
    expect(refused.transportFailure).toBe(false);
    const empty = new TokenRefresher(async () => ({ status: 200, body: {} }));
    expect(await empty.refresh()).toBeNull();
  });

  it('gives nothing without a refresh token', async () => {
    const post = vi.fn();
    expect(await new TokenRefresher(post).refresh()).toBeNull();
    expect(post).not.toHaveBeenCalled();
  });
});
