import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deviceSignIn, osVersion } from './deviceSignIn';
import { useAuthStore } from './authStore';

let sent: { headers: Record<string, string>; body: Record<string, unknown> }[] = [];

function answer(status: number, body: unknown) {
  vi.spyOn(window, 'fetch').mockImplementation(async (input, init) => {
    const req = new Request(input as RequestInfo, init);
    const headers: Record<string, string> = {};
    req.headers.forEach((v, k) => (headers[k] = v));
    sent.push({ headers, body: JSON.parse(await req.text()) });
    return new Response(JSON.stringify(body), { status });
  });
}

beforeEach(() => {
  sent = [];
  localStorage.clear();
  sessionStorage.clear();
  window.__ORV__ = {
    core: {
      invoke: async () => ({ deviceId: 'D1', secret: 'S1', platform: 'linux', appVersion: '0.1.2' }),
    },
    event: { listen: async () => () => undefined },
    window: {} as never,
  };
});

describe('device sign-in', () => {
  it.each([
    [409, 'linked'],
    [403, 'needs-login'],
    [404, 'needs-login'],
  ])('answer %d gives %s', async (status, want) => {
    answer(status, { detail: 'x' });
    await expect(deviceSignIn()).resolves.toBe(want);
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });

  it.each([
    [500, {}, 'device session failed: 500'],
    [401, {}, 'device session failed: 401'],
    [200, { access_token: 'a' }, 'device session returned no tokens'],
  ])('answer %d %j throws', async (status, body, message) => {
    answer(status, body);
    await expect(deviceSignIn()).rejects.toThrow(message);
  });

  it('signs in with the tokens and user, carrying the pending invite', async () => {
    sessionStorage.setItem('orv_pending_invite', 'FRIEND_1');
    answer(200, { access_token: 'A', refresh_token: 'R', user: { id: 7, auth_type: 'device' }, referral_attached: true });
    await expect(deviceSignIn()).resolves.toBe('ok');
    const s = useAuthStore.getState();
    expect([s.isAuthenticated, s.user?.id]).toEqual([true, 7]);
    expect(sessionStorage.getItem('access_token')).toBe('A');
    expect(localStorage.getItem('refresh_token')).toBe('R');
    expect(sessionStorage.getItem('orv_pending_invite')).toBeNull();
    const req = sent[0]!;
    expect(req.body).toMatchObject({ device_id: 'D1', device_secret: 'S1', platform: 'linux', app_version: '0.1.2' });
    expect(req.body.attribution).toMatchObject({ source: 'app_link', referral_code: 'FRIEND_1' });
    expect(req.headers.authorization).toBeUndefined();
    expect(req.headers['x-csrf-token']).toBeUndefined();
  });

  it.each([
    ['Mozilla/5.0 (Linux; Android 14; Pixel)', '14'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_2_1 like Mac OS X)', '17.2.1'],
    ['Mozilla/5.0 (X11; Linux x86_64)', undefined],
  ])('os version of %s', (ua, want) => expect(osVersion(ua)).toBe(want));
});
