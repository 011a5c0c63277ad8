// The token store and the single-flight refresh of the access token.
import { apiBase } from '../config';
import { local, session } from '../lib/storage';

export function migrateTokenStorage(): void {
  const la = local.get('access_token');
  if (la !== null) {
    if (session.get('access_token') === null) session.set('access_token', la);
    local.remove('access_token');
  }
  const sr = session.get('refresh_token');
  if (sr !== null) {
    if (local.get('refresh_token') === null) local.set('refresh_token', sr);
    session.remove('refresh_token');
  }
}

export const getAccessToken = (): string | null => session.get('access_token');
export const getRefreshToken = (): string | null => local.get('refresh_token');

export function storeTokens(access: string, refresh: string): void {
  session.set('access_token', access);
  local.set('refresh_token', refresh);
}

export function clearTokens(): void {
  for (const k of ['access_token', 'refresh_token', 'user']) {
    local.remove(k);
    session.remove(k);
  }
}

function base64UrlDecode(s: string): string {
  const b64 = s.replace(/-/g, '+').replace(/_/g, '/');
  const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4);
  const bin = atob(padded);
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

/** Seconds since the epoch at which the token expires, or null when it carries none. */
export function tokenExpiry(token: string | null | undefined): number | null {
  if (!token) return null;
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  try {
    const payload = JSON.parse(base64UrlDecode(parts[1]!)) as { exp?: unknown };
    return typeof payload.exp === 'number' && Number.isFinite(payload.exp) ? payload.exp : null;
  } catch {
    return null;
  }
}

/** Expired, or expiring within the next 30 seconds; a token without a readable expiry counts as expired. */
export function isTokenExpired(token: string | null | undefined, nowMs: number = Date.now()): boolean {
  const exp = tokenExpiry(token);
  if (exp === null) return true;
  return exp <= nowMs / 1000 + 30;
}

export const REFRESH_TIMEOUT_MS = 30_000;

type PostJson = (url: string, body: unknown, timeoutMs: number) => Promise<{ status: number; body: unknown }>;

async function defaultPost(url: string, body: unknown, timeoutMs: number) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  let json: unknown = null;
  try {
    json = await res.json();
  } catch {
    json = null;
  }
  return { status: res.status, body: json };
}

/** Refreshes the access token; every caller during a refresh waits for the same result. */
export class TokenRefresher {
  private running: Promise<string | null> | null = null;
  /** The last refresh failed without an answer from the service. */
  transportFailure = false;

  constructor(private readonly post: PostJson = defaultPost, private readonly base: () => string = () => apiBase) {}

  refresh(): Promise<string | null> {
    if (!this.running) {
      this.running = this.run().finally(() => {
        this.running = null;
      });
    }
    return this.running;
  }

  private async run(): Promise<string | null> {
    this.transportFailure = false;
    const refreshToken = getRefreshToken();
    if (!refreshToken) return null;
    let answer: { status: number; body: unknown };
    try {
      answer = await this.post(this.base() + '/cabinet/auth/refresh', { refresh_token: refreshToken }, REFRESH_TIMEOUT_MS);
    } catch {
      this.transportFailure = true;
      return null;
    }
    if (answer.status < 200 || answer.status >= 300) return null;
    const token = (answer.body as { access_token?: unknown } | null)?.access_token;
    if (typeof token !== 'string' || token === '') return null;
    session.set('access_token', token);
    return token;
  }
}

export const tokenRefresher = new TokenRefresher();
