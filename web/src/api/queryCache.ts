// The one query cache of the page and its persisted copy in local storage.
import { QueryClient, dehydrate, hydrate, type DehydratedState } from '@tanstack/react-query';
import { local } from '../lib/storage';

export const PERSISTED_KEYS = [
  'subscription',
  'connection-link',
  'balance',
  'referral-info',
  'linked-providers',
  'languages',
  'branding',
  'orv-branding',
  'orv-email-auth',
  'orv-oauth-providers',
] as const;

export const CACHE_KEY = 'orv-query-cache';
export const MAX_AGE_MS = 7 * 24 * 3600 * 1000;
export const MAX_CHARS = 524_288;

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: 1, refetchOnWindowFocus: false, gcTime: 24 * 3600 * 1000 },
    },
  });
}

export interface PersistedRecord {
  uid: number | null;
  lang: string;
  at: number;
  state: DehydratedState;
}

/** The stored record when it may be used for this user and language, else null. */
export function usableRecord(raw: string | null, uid: number | null, lang: string, now: number): PersistedRecord | null {
  if (raw === null) return null;
  let rec: Partial<PersistedRecord>;
  try {
    rec = JSON.parse(raw) as Partial<PersistedRecord>;
  } catch {
    return null;
  }
  if (!rec || typeof rec !== 'object' || typeof rec.at !== 'number' || !rec.state) return null;
  if (now - rec.at > MAX_AGE_MS || rec.at > now + 60_000) return null;
  if ((rec.uid ?? null) !== uid) return null;
  if ((rec.lang ?? 'ru') !== lang) return null;
  return rec as PersistedRecord;
}

export function restoreQueryCache(client: QueryClient, uid: number | null, lang: string, now = Date.now()): boolean {
  const rec = usableRecord(local.get(CACHE_KEY), uid, lang, now);
  if (!rec) {
    local.remove(CACHE_KEY);
    return false;
  }
  try {
    hydrate(client, rec.state);
    return true;
  } catch {
    local.remove(CACHE_KEY);
    return false;
  }
}

const persisted = new Set<string>(PERSISTED_KEYS);

export function serializeCache(client: QueryClient, uid: number | null, lang: string, now = Date.now()): string {
  const state = dehydrate(client, {
    shouldDehydrateQuery: (q) => q.state.status === 'success' && persisted.has(String(q.queryKey[0])),
  });
  return JSON.stringify({ uid, lang, at: now, state });
}

/** Writes one second after any change (one pending write at a time) and at once when the page hides. */
export function installCacheWriter(client: QueryClient, who: () => { uid: number | null; lang: string }): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const write = () => {
    timer = undefined;
    const { uid, lang } = who();
    const text = serializeCache(client, uid, lang);
    if (text.length > MAX_CHARS) return;
    local.set(CACHE_KEY, text);
  };
  const unsub = client.getQueryCache().subscribe(() => {
    if (timer === undefined) timer = setTimeout(write, 1000);
  });
  const onHide = () => {
    if (document.visibilityState !== 'hidden') return;
    if (timer !== undefined) clearTimeout(timer);
    write();
  };
  document.addEventListener('visibilitychange', onHide);
  return () => {
    unsub();
    document.removeEventListener('visibilitychange', onHide);
    if (timer !== undefined) clearTimeout(timer);
  };
}

export const queryClient = createQueryClient();
