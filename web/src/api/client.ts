// The account-service clients: `AccountApi` with its request pipeline (fresh bearer token,
// CSRF, language and device headers; a 401 retried once after a refresh) and the bare
// `SessionApi` for the device-session calls.
import axios, { AxiosError, type AxiosInstance, type AxiosRequestConfig, type InternalAxiosRequestConfig } from 'axios';
import { apiBase } from '../config';
import { currentLanguage } from '../i18n/setup';
import { normalizeLanguage } from '../i18n/languages';
import { csrfToken } from './csrf';
import { currentDeviceId } from './identity';
import { clearTokens, getAccessToken, getRefreshToken, isTokenExpired, tokenRefresher } from './tokens';

export const publicPrefixes = [
  '/cabinet/auth/telegram',
  '/cabinet/auth/telegram/widget',
  '/cabinet/auth/email/login',
  '/cabinet/auth/email/register/standalone',
  '/cabinet/auth/email/verify',
  '/cabinet/auth/refresh',
  '/cabinet/auth/password/forgot',
  '/cabinet/auth/password/reset',
  '/cabinet/auth/oauth/',
  '/cabinet/auth/account/link/server-complete',
  '/cabinet/auth/deeplink/',
  '/cabinet/auth/login/auto',
  '/cabinet/landing/',
] as const;

export function isPublicPath(path: string | undefined): boolean {
  const p = path ?? '';
  return publicPrefixes.some((prefix) => p.startsWith(prefix));
}

/** The page starts again at its index, which signs the device in anew. */
export function restartPage(): void {
  if (window.location.pathname === '/login') return;
  window.location.assign('/login');
}

function sessionLost(): void {
  clearTokens();
  restartPage();
}

// axios calls fetch through this, so the page's routed fetch is the one used.
const env = { fetch: (input: RequestInfo | URL, init?: RequestInit) => window.fetch(input, init) };

type RetriableConfig = InternalAxiosRequestConfig & { _orvRetried?: boolean };

async function bearer(config: InternalAxiosRequestConfig): Promise<InternalAxiosRequestConfig> {
  if (isPublicPath(config.url)) return config;
  let token = getAccessToken();
  if (token && isTokenExpired(token)) {
    token = await tokenRefresher.refresh();
    if (!token) {
      if (!tokenRefresher.transportFailure) sessionLost();
      (config as InternalAxiosRequestConfig & { _orvBare?: boolean })._orvBare = true;
      return config;
    }
  } else if (!token && getRefreshToken()) {
    token = await tokenRefresher.refresh();
  }
  if (token) config.headers.set('Authorization', 'Bearer ' + token);
  return config;
}

function extraHeaders(config: InternalAxiosRequestConfig): InternalAxiosRequestConfig {
  const bare = (config as InternalAxiosRequestConfig & { _orvBare?: boolean })._orvBare === true;
  if (!bare) {
    const method = (config.method ?? 'get').toUpperCase();
    if (['POST', 'PUT', 'DELETE', 'PATCH'].includes(method)) config.headers.set('X-CSRF-Token', csrfToken());
    const lang = normalizeLanguage(currentLanguage());
    if (lang) config.headers.set('X-Cabinet-Language', lang);
  }
  const device = currentDeviceId();
  if (device) config.headers.set('X-Device-Id', device);
  return config;
}

export function createAccountApi(base: string = apiBase): AxiosInstance {
  const api = axios.create({
    baseURL: base,
    timeout: 30_000,
    headers: { 'Content-Type': 'application/json' },
    adapter: 'fetch',
    env,
  } as AxiosRequestConfig);
  api.interceptors.request.use(async (config) => extraHeaders(await bearer(config)));
  api.interceptors.response.use(undefined, async (error: unknown) => {
    if (!(error instanceof AxiosError) || error.response?.status !== 401 || !error.config) throw error;
    const config = error.config as RetriableConfig;
    if (config._orvRetried || isPublicPath(config.url)) throw error;
    config._orvRetried = true;
    // Sent with a token that a refresh has replaced since: the new one answers it, no second refresh.
    const sent = String(config.headers.get('Authorization') ?? '').replace(/^Bearer /, '');
    const current = getAccessToken();
    const token = current && current !== sent && !isTokenExpired(current) ? current : await tokenRefresher.refresh();
    if (!token) {
      if (!tokenRefresher.transportFailure) sessionLost();
      throw error;
    }
    config.headers.set('Authorization', 'Bearer ' + token);
    return api.request(config);
  });
  return api;
}

export function createSessionApi(base: string = apiBase): AxiosInstance {
  return axios.create({
    baseURL: base,
    timeout: 20_000,
    headers: { 'Content-Type': 'application/json' },
    adapter: 'fetch',
    env,
    validateStatus: () => true,
  } as AxiosRequestConfig);
}

export const accountApi = createAccountApi();
export const sessionApi = createSessionApi();

/** GET/POST/... of a path; resolves with the answer's JSON body. */
export const AccountApi = {
  get: <T>(path: string, config?: AxiosRequestConfig) => accountApi.get<T>(path, config).then((r) => r.data),
  post: <T>(path: string, body?: unknown, config?: AxiosRequestConfig) =>
    accountApi.post<T>(path, body, config).then((r) => r.data),
  put: <T>(path: string, body?: unknown, config?: AxiosRequestConfig) =>
    accountApi.put<T>(path, body, config).then((r) => r.data),
  patch: <T>(path: string, body?: unknown, config?: AxiosRequestConfig) =>
    accountApi.patch<T>(path, body, config).then((r) => r.data),
  delete: <T>(path: string, config?: AxiosRequestConfig) => accountApi.delete<T>(path, config).then((r) => r.data),
};

export const SessionApi = {
  post: (path: string, body: unknown, headers: Record<string, string> = {}) =>
    sessionApi.post(path, body, { headers }).then((r) => ({ status: r.status, data: r.data as unknown })),
};

export interface ConnectionLink {
  subscription_url: string;
}

export const getConnectionLink = () => AccountApi.get<ConnectionLink>('/cabinet/subscription/connection-link');
export const getSubscription = () => AccountApi.get<{ subscription: unknown }>('/cabinet/subscription');
