// The subscription's servers as the page keeps them: the list from the engine, latencies
// merged from "ping" events (batched every 200 ms) and the pingServers answer, the cached
// copy, the pick, favourites and recent servers.
import { create } from 'zustand';
import { local } from '../lib/storage';
import type { LatencyKind, ServerItem } from './places';

export interface Pick {
  auto: boolean;
  index: number;
  name?: string;
}

interface PingResult {
  index: number;
  latencyMs: number;
  kind: LatencyKind;
}

export interface ServersState {
  servers: ServerItem[];
  loading: boolean;
  error: string | null;
  /** The code the failed call carried ("service_unavailable" while the engine is absent). */
  errorCode: string | null;
  pick: Pick;
  favorites: string[];
  recent: string[];
  /** Fresh rescue addresses are being asked for after the list failed. */
  rescuing: boolean;
}

export interface ServerDeps {
  call(method: string, options: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (data: unknown) => void): () => void;
  now(): number;
}

const CACHE_KEY = 'orv-servers';
const PICK_KEY = 'orv-server-pick';
const FAV_KEY = 'orv-server-favorites';
const RECENT_KEY = 'orv-desk-recent-servers';
const DAY = 86_400_000;
const KINDS: LatencyKind[] = ['probe', 'approx', 'timeout', 'unsupported'];

function readJson(key: string): unknown {
  try {
    return JSON.parse(local.get(key) ?? 'null');
  } catch {
    return null;
  }
}

function texts(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

export function readPick(): Pick {
  const p = readJson(PICK_KEY) as Partial<Pick> | null;
  if (p && typeof p === 'object' && typeof p.index === 'number' && Number.isFinite(p.index)) {
    return { auto: p.auto !== false, index: p.index, ...(typeof p.name === 'string' && p.name ? { name: p.name } : {}) };
  }
  return { auto: true, index: 0 };
}

function asItem(v: unknown, i: number): ServerItem | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const item: ServerItem = {
    index: typeof o.index === 'number' ? o.index : i,
    name: typeof o.name === 'string' ? o.name : '',
    protocol: typeof o.protocol === 'string' ? o.protocol : '',
    stub: o.stub === true,
  };
  if (typeof o.country === 'string') item.country = o.country;
  if (typeof o.latencyMs === 'number' && KINDS.includes(o.latencyKind as LatencyKind)) {
    item.latencyMs = o.latencyMs;
    item.latencyKind = o.latencyKind as LatencyKind;
  }
  return item;
}

function asPing(v: unknown): PingResult | null {
  const o = v as Record<string, unknown> | null;
  if (!o || typeof o.index !== 'number' || typeof o.latencyMs !== 'number') return null;
  const kind = KINDS.includes(o.kind as LatencyKind) ? (o.kind as LatencyKind) : 'probe';
  return { index: o.index, latencyMs: o.latencyMs, kind };
}

/** The cached list when it belongs to this link and is young enough. */
export function readCache(link: string, now: number, maxAgeDays = 30): ServerItem[] | null {
  const c = readJson(CACHE_KEY) as { url?: unknown; at?: unknown; servers?: unknown } | null;
  if (!c || c.url !== link || typeof c.at !== 'number' || now - c.at > maxAgeDays * DAY || !Array.isArray(c.servers)) return null;
  const list = c.servers.map(asItem).filter((s): s is ServerItem => s !== null);
  return list.length > 0 ? list : null;
}

function applyPings(list: ServerItem[], pings: Iterable<PingResult>): ServerItem[] {
  const by = new Map<number, PingResult>();
  for (const p of pings) by.set(p.index, p);
  if (by.size === 0) return list;
  return list.map((s) => {
    const p = by.get(s.index);
    return p ? { ...s, latencyMs: p.latencyMs, latencyKind: p.kind } : s;
  });
}

export const useServers = create<ServersState>(() => ({
  servers: [],
  loading: false,
  error: null,
  errorCode: null,
  pick: readPick(),
  favorites: texts(readJson(FAV_KEY)),
  recent: texts(readJson(RECENT_KEY)).slice(0, 8),
  rescuing: false,
}));

// Once per page life (the core itself is made anew with the VPN page).
let listRescueDone = false;
/** For tests: a new page life. */
export function resetListRescue(): void {
  listRescueDone = false;
}

export class ServerCore {
  private pending = new Map<number, PingResult>();
  private flushTimer: ReturnType<typeof setTimeout> | undefined;
  private cacheTimer: ReturnType<typeof setTimeout> | undefined;
  private unlisten: (() => void) | null = null;
  private link: string | null = null;
  // The link last asked for, answered or not: the retry reloads it.
  private wanted: string | null = null;

  /** Asks for fresh rescue addresses; true when they changed. */
  rescue: () => Promise<boolean> = async () => false;
  /** The pick fell back to automatic because its server left the list. */
  onPickLost: (pick: Pick) => void = () => undefined;

  constructor(private readonly d: ServerDeps) {}

  mount(): void {
    this.unlisten = this.d.listen('ping', (p) => this.onPing(p));
  }

  unmount(): void {
    this.unlisten?.();
    this.unlisten = null;
    if (this.flushTimer !== undefined) clearTimeout(this.flushTimer);
    if (this.cacheTimer !== undefined) clearTimeout(this.cacheTimer);
    this.flushTimer = this.cacheTimer = undefined;
  }

  onPing(data: unknown): void {
    const p = asPing(data);
    if (!p) return;
    this.pending.set(p.index, p);
    if (this.flushTimer === undefined) this.flushTimer = setTimeout(() => this.flush(), 200);
  }

  private takePending(): PingResult[] {
    if (this.flushTimer !== undefined) clearTimeout(this.flushTimer);
    this.flushTimer = undefined;
    const out = [...this.pending.values()];
    this.pending.clear();
    return out;
  }

  flush(): void {
    const p = this.takePending();
    if (p.length > 0) this.setList(applyPings(useServers.getState().servers, p));
  }

  private setList(servers: ServerItem[]): void {
    useServers.setState({ servers });
    this.followPick(servers);
    if (this.link && servers.length > 0) {
      if (this.cacheTimer !== undefined) clearTimeout(this.cacheTimer);
      const link = this.link;
      this.cacheTimer = setTimeout(() => {
        this.cacheTimer = undefined;
        this.writeCache(link);
      }, 1000);
    }
  }

  private writeCache(link: string): void {
    const servers = useServers.getState().servers.map((s) => {
      const o: Record<string, unknown> = { index: s.index, name: s.name, protocol: s.protocol };
      if (s.stub) o.stub = true;
      if (s.latencyKind === 'probe' || s.latencyKind === 'approx') {
        o.latencyMs = s.latencyMs;
        o.latencyKind = s.latencyKind;
      }
      return o;
    });
    local.set(CACHE_KEY, JSON.stringify({ url: link, at: this.d.now(), servers }));
  }

  async loadServers(link: string, force = false, rescued = false): Promise<void> {
    this.wanted = link;
    useServers.setState({ loading: true, error: null, errorCode: null });
    if (useServers.getState().servers.length === 0) {
      const cached = readCache(link, this.d.now());
      if (cached) useServers.setState({ servers: cached });
    }
    let ok = false;
    let absent = false;
    try {
      const r = (await this.d.call('listServers', { subscriptionUrl: link, force })) as { servers?: unknown } | null;
      const old = applyPings(useServers.getState().servers, this.takePending());
      const byIndex = new Map(old.map((s) => [s.index, s]));
      const raw = Array.isArray(r?.servers) ? r.servers : [];
      const next = raw
        .map((v, i) => asItem(v, i))
        .filter((s): s is ServerItem => s !== null)
        .map((s) => {
          const o = byIndex.get(s.index);
          const base: ServerItem = { index: s.index, name: s.name, protocol: s.protocol, stub: s.stub };
          if (s.country !== undefined) base.country = s.country;
          if (o && o.name === s.name && o.latencyMs !== undefined) {
            base.latencyMs = o.latencyMs;
            if (o.latencyKind !== undefined) base.latencyKind = o.latencyKind;
          }
          return base;
        });
      this.link = link;
      this.setList(next);
      ok = true;
    } catch (e) {
      const code = (e as { code?: unknown } | null)?.code;
      const errorCode = typeof code === 'string' ? code : null;
      useServers.setState({ error: e instanceof Error ? e.message : String(e), errorCode });
      absent = errorCode === 'service_unavailable';
    } finally {
      useServers.setState({ loading: false });
    }
    if (ok) void this.pingServers(link);
    // Without the engine there is nobody to hand rescue addresses to.
    else if (!rescued && !absent) await this.rescueList(link);
  }

  /** Once per page life: a failed, empty list asks for the rescue mirror and reloads with it. */
  private async rescueList(link: string): Promise<void> {
    if (listRescueDone || useServers.getState().servers.length > 0) return;
    listRescueDone = true;
    useServers.setState({ rescuing: true });
    try {
      if (await this.rescue()) await this.loadServers(link, true, true);
    } catch {
      // the list error stays
    } finally {
      useServers.setState({ rescuing: false });
    }
  }

  refreshServers(): Promise<void> {
    const link = this.wanted ?? this.link;
    return link ? this.loadServers(link, true) : Promise.resolve();
  }

  async pingServers(link: string): Promise<void> {
    try {
      const r = (await this.d.call('pingServers', { subscriptionUrl: link })) as { results?: unknown } | null;
      const results = (Array.isArray(r?.results) ? r.results : []).map(asPing).filter((p): p is PingResult => p !== null);
      const list = applyPings(useServers.getState().servers, this.takePending());
      this.setList(applyPings(list, results));
    } catch {
      // latencies stay as they are
    }
  }

  /** Keeps a fixed, named pick on its server when the list moves. */
  private followPick(servers: ServerItem[]): void {
    const pick = useServers.getState().pick;
    if (servers.length === 0 || pick.auto) return;
    if (!pick.name) {
      // A fixed pick made before the list was known (the settings' flag): it learns the
      // name of its server, so a later move of the list keeps it on that server.
      const at = servers.find((s) => s.index === pick.index && !s.stub);
      if (at) setPick({ ...pick, name: at.name });
      return;
    }
    if (servers.find((s) => s.index === pick.index)?.name === pick.name) return;
    const found = servers.find((s) => s.name === pick.name);
    if (found) {
      setPick({ auto: false, index: found.index, name: pick.name });
      return;
    }
    const auto: Pick = { auto: true, index: 0 };
    setPick(auto);
    this.onPickLost(auto);
  }

  /** The engine runs another server than the fixed pick: the pick follows. */
  followActive(activeIndex: number): void {
    const pick = useServers.getState().pick;
    if (activeIndex < 0 || pick.auto || pick.index === activeIndex) return;
    const s = useServers.getState().servers.find((x) => x.index === activeIndex);
    setPick({ auto: false, index: activeIndex, ...(s ? { name: s.name } : {}) });
  }
}

export function setPick(pick: Pick): void {
  useServers.setState({ pick });
  local.set(PICK_KEY, JSON.stringify(pick));
}

export function followAutoFastest(auto: boolean): void {
  const p = useServers.getState().pick;
  if (p.auto !== auto) setPick({ ...p, auto });
}

export function toggleFavorite(name: string): void {
  const f = useServers.getState().favorites;
  const next = f.includes(name) ? f.filter((x) => x !== name) : [...f, name];
  useServers.setState({ favorites: next });
  local.set(FAV_KEY, JSON.stringify(next));
}

export function addRecent(name: string): void {
  const next = [name, ...useServers.getState().recent.filter((x) => x !== name)].slice(0, 8);
  useServers.setState({ recent: next });
  local.set(RECENT_KEY, JSON.stringify(next));
}

const UP_STATES = ['connected', 'reconnecting', 'connecting', 'paused'];

/** The server the page treats as current. */
export function currentServer(servers: ServerItem[], state: string, activeIndex: number, pick: Pick, fastest: ServerItem | null): ServerItem | null {
  const usable = servers.filter((s) => !s.stub);
  if (UP_STATES.includes(state)) {
    const a = usable.find((s) => s.index === activeIndex);
    if (a) return a;
  }
  if (pick.auto) return fastest ?? usable[0] ?? null;
  return usable.find((s) => s.index === pick.index) ?? usable[0] ?? null;
}
