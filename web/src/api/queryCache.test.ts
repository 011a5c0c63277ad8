import { describe, expect, it } from 'vitest';
import { createQueryClient, MAX_AGE_MS, serializeCache, usableRecord } from './queryCache';

const NOW = 1_800_000_000_000;
const rec = (o: object) => JSON.stringify({ uid: 5, lang: 'ru', at: NOW - 1000, state: { queries: [], mutations: [] }, ...o });

describe('persisted account answers', () => {
  it.each([
    ['fresh, same user and language', rec({}), true],
    ['seven days old', rec({ at: NOW - MAX_AGE_MS }), true],
    ['older than seven days', rec({ at: NOW - MAX_AGE_MS - 1 }), false],
    ['another user', rec({ uid: 6 }), false],
    ['no user recorded', rec({ uid: null }), false],
    ['another language', rec({ lang: 'en' }), false],
    ['language missing counts as Russian', JSON.stringify({ uid: 5, at: NOW, state: {} }), true],
    ['not JSON', '{', false],
    ['no state', JSON.stringify({ uid: 5, lang: 'ru', at: NOW }), false],
    ['absent', null, false],
  ])('%s', (_, raw, usable) => {
    expect(usableRecord(raw, 5, 'ru', NOW) !== null).toBe(usable);
  });

  it('keeps only successful answers of the named queries', async () => {
    const c = createQueryClient();
    c.setQueryData(['subscription'], { subscription: { is_active: true } });
    c.setQueryData(['wallet'], { currency: 'RUB' });
    await c.prefetchQuery({ queryKey: ['balance'], queryFn: () => Promise.reject(new Error('x')), retry: false });
    const saved = JSON.parse(serializeCache(c, 5, 'ru', NOW));
    expect(saved.uid).toBe(5);
    expect(saved.state.queries.map((q: { queryKey: unknown[] }) => q.queryKey[0])).toEqual(['subscription']);
  });
});
