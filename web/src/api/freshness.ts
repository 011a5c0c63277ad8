// Coming back to the window marks the account answers that change most as stale.
import type { QueryClient } from '@tanstack/react-query';
import { getRefreshToken } from './tokens';

const KEYS = ['subscription', 'connection-link', 'balance', 'devices'];

export function installFreshnessOnReturn(
  client: QueryClient,
  listen: (plugin: string, event: string, cb: (d: { isActive?: boolean }) => void) => () => void,
  now: () => number = Date.now,
): () => void {
  let last = 0;
  return listen('App', 'appStateChange', (d) => {
    if (d?.isActive !== true || !getRefreshToken()) return;
    if (now() - last < 15_000) return;
    last = now();
    for (const k of KEYS) void client.invalidateQueries({ queryKey: [k] });
  });
}
