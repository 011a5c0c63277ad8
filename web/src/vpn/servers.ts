// What the VPN screen knows of the servers before the server list is shown: the list the
// page saved last time ("orv-servers").
import { local } from '../lib/storage';

export interface CachedServer {
  index: number;
  name: string;
  protocol?: string;
  latencyMs?: number;
}

export function cachedServers(link: string | null, now = Date.now()): CachedServer[] {
  try {
    const c = JSON.parse(local.get('orv-servers') ?? 'null') as { url?: unknown; at?: unknown; servers?: unknown } | null;
    if (!c || c.url !== link || typeof c.at !== 'number' || now - c.at > 30 * 24 * 3600 * 1000) return [];
    return Array.isArray(c.servers)
      ? (c.servers as CachedServer[]).filter((s) => s && typeof s.index === 'number' && typeof s.name === 'string')
      : [];
  } catch {
    return [];
  }
}
