import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { addRecent, readPick, ServerCore, setPick, useServers } from './serverStore';

function rig(list: () => Promise<unknown>, ping: () => Promise<unknown> = () => new Promise(() => undefined)) {
  const listeners: ((d: unknown) => void)[] = [];
  const calls: [string, Record<string, unknown>][] = [];
  const core = new ServerCore({
    call: (m, o) => {
      calls.push([m, o]);
      return m === 'listServers' ? list() : ping();
    },
    listen: (_e, cb) => {
      listeners.push(cb);
      return () => undefined;
    },
    now: () => Date.now(),
  });
  core.mount();
  return { core, calls, ping: (d: unknown) => listeners.forEach((l) => l(d)) };
}

const item = (index: number, name: string) => ({ index, name, protocol: 'vless', stub: false });

describe('server store', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    useServers.setState({ servers: [], loading: false, error: null, pick: { auto: true, index: 0 }, recent: [], favorites: [] });
  });
  afterEach(() => vi.useRealTimers());

  it('batches ping events every 200 ms', async () => {
    const r = rig(async () => ({ servers: [item(0, 'A'), item(1, 'B')] }));
    await r.core.loadServers('L');
    r.ping({ index: 0, latencyMs: 90, kind: 'probe' });
    r.ping({ index: 1, latencyMs: -1, kind: 'timeout' });
    r.ping({ index: 0, latencyMs: 40, kind: 'probe' });
    vi.advanceTimersByTime(199);
    expect(useServers.getState().servers[0]!.latencyMs).toBeUndefined();
    vi.advanceTimersByTime(1);
    expect(useServers.getState().servers.map((s) => [s.latencyMs, s.latencyKind])).toEqual([
      [40, 'probe'],
      [-1, 'timeout'],
    ]);
  });

  it('a ping during listServers reaches the new list only where index and name stay', async () => {
    let answer!: (v: unknown) => void;
    const r = rig(async () => ({ servers: [item(0, 'A'), item(1, 'B')] }));
    await r.core.loadServers('L');
    const r2 = rig(() => new Promise((res) => (answer = res)));
    const p = r2.core.loadServers('L', true);
    r2.ping({ index: 0, latencyMs: 50, kind: 'probe' });
    r2.ping({ index: 1, latencyMs: 60, kind: 'probe' });
    answer({ servers: [item(0, 'A'), item(1, 'C')] });
    await p;
    expect(useServers.getState().servers.map((s) => s.latencyMs)).toEqual([50, undefined]);
  });

  it('a failed list keeps what is shown and records the error', async () => {
    const r = rig(async () => ({ servers: [item(0, 'A')] }));
    await r.core.loadServers('L');
    const r2 = rig(async () => {
      throw new Error('subscription unreachable');
    });
    await r2.core.loadServers('L');
    expect(useServers.getState()).toMatchObject({ error: 'subscription unreachable', loading: false });
    expect(useServers.getState().servers).toHaveLength(1);
  });

  it('the cached list shows first, only for its link and while fresh', async () => {
    const r = rig(async () => ({ servers: [item(0, 'A')] }), async () => ({ results: [{ index: 0, latencyMs: 70, kind: 'probe' }] }));
    await r.core.loadServers('L');
    await vi.advanceTimersByTimeAsync(1000);
    const cached = JSON.parse(localStorage.getItem('orv-servers')!);
    expect(cached).toMatchObject({ url: 'L', servers: [{ index: 0, name: 'A', latencyMs: 70, latencyKind: 'probe' }] });
    for (const [link, at, shown] of [
      ['L', Date.now(), 1],
      ['other', Date.now(), 0],
      ['L', Date.now() - 31 * 86_400_000, 0],
    ] as const) {
      localStorage.setItem('orv-servers', JSON.stringify({ ...cached, at }));
      useServers.setState({ servers: [] });
      const r2 = rig(() => new Promise(() => undefined));
      void r2.core.loadServers(link);
      expect(useServers.getState().servers).toHaveLength(shown);
    }
  });

  it('a fixed pick follows its server by name, or falls back to automatic', async () => {
    setPick({ auto: false, index: 1, name: 'B' });
    await rig(async () => ({ servers: [item(0, 'B'), item(1, 'X')] })).core.loadServers('L');
    expect(useServers.getState().pick).toEqual({ auto: false, index: 0, name: 'B' });
    await rig(async () => ({ servers: [item(0, 'Y')] })).core.loadServers('L');
    expect(readPick()).toEqual({ auto: true, index: 0 });
  });

  it('keeps the eight most recent servers and unreadable storage counts as absent', () => {
    for (let i = 0; i < 11; i++) addRecent('S' + i);
    addRecent('S5');
    expect(useServers.getState().recent).toEqual(['S5', 'S10', 'S9', 'S8', 'S7', 'S6', 'S4', 'S3']);
    localStorage.setItem('orv-server-pick', '{"auto":false,"index":"2"}');
    expect(readPick()).toEqual({ auto: true, index: 0 });
    localStorage.setItem('orv-server-pick', '{oops');
    expect(readPick()).toEqual({ auto: true, index: 0 });
  });
});
