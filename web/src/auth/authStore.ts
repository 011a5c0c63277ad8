// The sign-in store: tokens, the user record (the only persisted part) and the admin flag.
import { create } from 'zustand';
import { persist, createJSONStorage } from 'zustand/middleware';
import { AccountApi } from '../api/client';
import { getIdentity } from '../api/identity';
import {
  clearTokens,
  getAccessToken,
  getRefreshToken,
  isTokenExpired,
  migrateTokenStorage,
  storeTokens,
  tokenRefresher,
} from '../api/tokens';
import { local } from '../lib/storage';

export interface User {
  id: number;
  telegram_id?: number | null;
  email?: string | null;
  username?: string | null;
  first_name?: string | null;
  auth_type?: string;
  language?: string | null;
  created_at?: string;
}

interface AuthState {
  accessToken: string | null;
  refreshToken: string | null;
  user: User | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  isAdmin: boolean;
  initialize(): Promise<void>;
  setTokens(access: string, refresh: string): void;
  setUser(user: User | null): void;
  refreshUser(): Promise<void>;
  logout(): void;
  /** Marks the store signed in with the stored tokens (an optimistic start that the service confirmed). */
  confirmStoredSession(): void;
  loginWithEmail(email: string, password: string): Promise<void>;
  /** Creates an account that must confirm its address first; resolves to the address the service names. */
  registerWithEmail(email: string, password: string, firstName: string, language: string): Promise<{ email?: string }>;
  loginWithOAuth(provider: string, code: string, state: string, deviceId?: string): Promise<void>;
}

const guardedStorage = createJSONStorage(() => ({
  getItem: (k: string) => local.get(k),
  setItem: (k: string, v: string) => local.set(k, v),
  removeItem: (k: string) => local.remove(k),
}));

async function adminCheck(): Promise<boolean> {
  try {
    const r = await AccountApi.get<{ is_admin?: boolean }>('/cabinet/auth/me/is-admin');
    if (r?.is_admin !== true) return false;
    await AccountApi.get('/cabinet/auth/me/permissions');
    return true;
  } catch {
    return false;
  }
}

/** Binds this device to the account just signed in; failures do not matter. */
export async function attachDevice(): Promise<void> {
  try {
    const id = await getIdentity();
    await AccountApi.post('/cabinet/auth/device/attach', {
      device_id: id.deviceId,
      device_secret: id.secret,
      platform: id.platform,
      app_version: id.appVersion,
    });
  } catch {
    // ignored
  }
}

interface TokenAnswer {
  access_token?: string;
  refresh_token?: string;
  user?: User;
}

let initializing: Promise<void> | null = null;

export const useAuthStore = create<AuthState>()(
  persist(
    (set, get) => {
      const signedIn = async (answer: TokenAnswer) => {
        get().setTokens(answer.access_token ?? '', answer.refresh_token ?? '');
        if (answer.user) get().setUser(answer.user);
        else await get().refreshUser();
        set({ isAdmin: await adminCheck() });
        void attachDevice();
      };
      return {
        accessToken: null,
        refreshToken: null,
        user: null,
        isAuthenticated: false,
        isLoading: true,
        isAdmin: false,

        initialize() {
          if (initializing) return initializing;
          initializing = (async () => {
            set({ isLoading: true });
            migrateTokenStorage();
            const access = getAccessToken();
            const refresh = getRefreshToken();
            if (!refresh) {
              set({ isAuthenticated: false, isLoading: false, accessToken: access, refreshToken: null });
              return;
            }
            set({ accessToken: access, refreshToken: refresh });
            const withToken = async (): Promise<boolean> => {
              try {
                const user = await AccountApi.get<User>('/cabinet/auth/me');
                const isAdmin = await adminCheck();
                set({ user, isAdmin, isAuthenticated: true, accessToken: getAccessToken() });
                return true;
              } catch {
                return false;
              }
            };
            const afterRefresh = async () => {
              const fresh = await tokenRefresher.refresh();
              if (fresh && (await withToken())) return;
              if (!fresh && tokenRefresher.transportFailure) return;
              clearTokens();
              set({ accessToken: null, refreshToken: null, user: null, isAuthenticated: false, isAdmin: false });
            };
            if (isTokenExpired(access)) await afterRefresh();
            else if (!(await withToken())) await afterRefresh();
            set({ isLoading: false });
          })().finally(() => {
            set({ isLoading: false });
          });
          return initializing;
        },

        setTokens(access, refresh) {
          if (!access || !refresh) throw new Error('Invalid tokens: cannot store empty credentials');
          storeTokens(access, refresh);
          set({ accessToken: access, refreshToken: refresh, isAuthenticated: true });
        },

        setUser(user) {
          set({ user });
        },

        async refreshUser() {
          try {
            const user = await AccountApi.get<User>('/cabinet/auth/me');
            set({ user });
          } catch {
            // ignored
          }
        },

        logout() {
          const refresh = getRefreshToken();
          void AccountApi.post('/cabinet/auth/logout', { refresh_token: refresh }).catch(() => undefined);
          clearTokens();
          set({ accessToken: null, refreshToken: null, user: null, isAuthenticated: false, isAdmin: false });
        },

        confirmStoredSession() {
          if (get().isAuthenticated) return;
          set({ accessToken: getAccessToken(), refreshToken: getRefreshToken(), isAuthenticated: true });
          void get().refreshUser();
        },

        async loginWithEmail(email, password) {
          await signedIn(await AccountApi.post<TokenAnswer>('/cabinet/auth/email/login', { email, password }));
        },

        async registerWithEmail(email, password, firstName, language) {
          const body: Record<string, string> = { email, password, language };
          if (firstName !== '') body.first_name = firstName;
          return AccountApi.post<{ email?: string }>('/cabinet/auth/email/register/standalone', body);
        },

        async loginWithOAuth(provider, code, state, deviceId) {
          await signedIn(
            await AccountApi.post<TokenAnswer>(`/cabinet/auth/oauth/${encodeURIComponent(provider)}/callback`, {
              code,
              state,
              ...(deviceId ? { device_id: deviceId } : {}),
            }),
          );
        },
      };
    },
    {
      name: 'cabinet-auth',
      version: 0,
      storage: guardedStorage,
      partialize: (s) => ({ user: s.user }),
    },
  ),
);

/** For tests: lets initialize run again. */
export function resetInitialize(): void {
  initializing = null;
}

export const SERVER_LIST_CACHE_KEY = 'orv-servers';

/** Another user's answers must not show: a change of the signed-in user empties the caches. */
export function installUserChangeReset(client: { clear(): void }): () => void {
  return useAuthStore.subscribe((s, prev) => {
    if ((s.user?.id ?? null) === (prev.user?.id ?? null)) return;
    client.clear();
    local.remove('orv-query-cache');
    local.remove(SERVER_LIST_CACHE_KEY);
  });
}
