import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { VpnCore, type Snapshot } from './controller';

type Call = { method: string; options?: Record<string, unknown> };

function world(status: Record<string, unknown> = { state: 'disconnected', error: null, activeIndex: -1, mode: 'main' }) {
  const calls: Call[] = [];
  const listeners = new Map<string, (d: unknown) => void>();
  let last: Snapshot | null = null;
  const answers: Record<string, () => Promise<unknown>> = {
    getStatus: async () => status,
  };
  const core = new VpnCore({
    call: (method, options) => {
      calls.push({ method, options });
      return (answers[method] ?? (async () => null))();
    },
    listen: (event, cb) => {
      listeners.set(event, cb);
      return () => listeners.delete(event);
    },
    now: () => Date.now(),
    visible: () => true,
    publish: (s) => (last = s),
  });
  core.link = 'https://sub.orvantide.com/s/x';
  core.active = true;
  const engine = (event: string, data: unknown) => listeners.get(event)?.(data);
  return { core, calls, engine, answers, view: () => last!.view, snap: () => last! };
}

beforeEach(() => {
  vi.useFakeTimers({ now: 1_800_000_000_000 });
  localStorage.clear();
});
afterEach(() => vi.useRealTimers());

describe('VPN controller', () => {
  it('connects with the link, the automatic pick and mode main', async () => {
    const w = world();
    w.core.mount();
    await vi.advanceTimersByTimeAsync(0);
    w.core.toggle();
    expect(w.view()).toBe('connecting');
    expect(w.calls.at(-1)).toEqual({ method: 'connect', options: { subscriptionUrl: 'https://sub.orvantide.com/s/x', index: -1, mode: 'main' } });
  });

  it('shows connecting until 600 ms after the press even when connected came at 200 ms', async () => {
    const w = world();
    w.core.mount();
    await vi.advanceTimersByTimeAsync(0);
    w.core.toggle();
    await vi.advanceTimersByTimeAsync(200);
    w.engine('state', { state: 'connected', activeIndex: 1 });
    expect(w.view()).toBe('connecting');
    await vi.advanceTimersByTimeAsync(401);
    expect(w.view()).toBe('on');
  });

  it('pressing while connecting cancels: off at once, an engine error within 5 s is not shown', async () => {
    const w = world();
    w.core.mount();
    await vi.advanceTimersByTimeAsync(0);
    w.core.toggle();
    w.engine('state', { state: 'connecting' });
    w.core.toggle();
    expect(w.view()).toBe('off');
    expect(w.calls.at(-1)?.method).toBe('disconnect');
    await vi.advanceTimersByTimeAsync(2000);
    w.engine('state', { state: 'error', error: 'context canceled' });
    expect([w.view(), w.snap().error]).toEqual(['off', null]);
    await vi.advanceTimersByTimeAsync(4000);
    w.engine('state', { state: 'error', error: 'dial tcp: connection refused' });
    expect([w.view(), w.snap().error]).toEqual(['error', 'dial tcp: connection refused']);
  });

  it('a disconnect reported within 300 ms never shows disconnecting', async () => {
    const w = world({ state: 'connected', activeIndex: 0 });
    w.core.mount();
    await vi.advanceTimersByTimeAsync(1000);
    const seen: string[] = [];
    w.core.toggle();
    seen.push(w.view());
    await vi.advanceTimersByTimeAsync(250);
    w.engine('state', { state: 'disconnected' });
    seen.push(w.view());
    await vi.advanceTimersByTimeAsync(1000);
    seen.push(w.view());
    expect(seen).toEqual(['off', 'off', 'off']);
  });

  it('a rejected connect shows its message; the late answer of an old press changes nothing', async () => {
    const w = world();
    w.core.mount();
    await vi.advanceTimersByTimeAsync(0);
    w.answers.connect = async () => {
      throw Object.assign(new Error('The Orvantide VPN service is not running'), { code: 'service_unavailable' });
    };
    w.core.toggle();
    await vi.advanceTimersByTimeAsync(0);
    expect([w.view(), w.snap().error]).toEqual(['error', 'The Orvantide VPN service is not running']);
  });

  it('polls status every 1.5 s while connecting', async () => {
    const w = world({ state: 'connecting' });
    w.core.mount();
    await vi.advanceTimersByTimeAsync(3100);
    expect(w.calls.filter((c) => c.method === 'getStatus')).toHaveLength(3);
  });

  it('resume after choosing another fixed server connects to it instead', async () => {
    const w = world({ state: 'paused', activeIndex: 2 });
    w.core.mount();
    await vi.advanceTimersByTimeAsync(0);
    w.core.pick = { auto: false, index: 5 };
    w.core.toggle();
    expect(w.calls.at(-1)).toMatchObject({ method: 'connect', options: { index: 5 } });
    w.core.pick = { auto: false, index: 2 };
    w.core.toggle();
    expect(w.calls.at(-1)?.method).toBe('resume');
  });

  it('keeps the session time over a reload and counts totals across counter restarts', async () => {
    const w = world({ state: 'connected', activeIndex: 0 });
    w.core.mount();
    await vi.advanceTimersByTimeAsync(5000);
    w.engine('stats', { downTotal: 4096, upTotal: 1024, downlink: 1000, uplink: 100 });
    w.engine('stats', { downTotal: 100, upTotal: 10, downlink: 1000, uplink: 100 });
    // Ticks fall 20 ms after each whole second of the session.
    await vi.advanceTimersByTimeAsync(1100);
    expect(w.snap().numbers).toMatchObject({ downTotal: 4196, upTotal: 1034, downBps: 1000, seconds: 6 });
    w.core.unmount();
    const again = world({ state: 'connected', activeIndex: 0 });
    again.core.mount();
    await vi.advanceTimersByTimeAsync(2000);
    expect(again.snap().numbers.seconds).toBe(8);
    again.engine('state', { state: 'disconnected' });
    expect(again.snap().lastSession?.seconds).toBe(8);
    expect(localStorage.getItem('orv-session')).toBeNull();
  });

  it('keeps the newest 50 health notices', async () => {
    const w = world();
    w.core.mount();
    for (let i = 1; i <= 51; i++) w.engine('health', { event: 'stall', detail: String(i), activeIndex: 1 });
    const log = w.snap().healthLog;
    expect(log).toHaveLength(50);
    expect([log[0]?.detail, log.at(-1)?.detail]).toEqual(['51', '2']);
  });

  it('choosing another server while connected shows switching until connected, at most 15 s', async () => {
    const w = world({ state: 'connected', activeIndex: 0 });
    w.core.mount();
    await vi.advanceTimersByTimeAsync(1000);
    w.core.choose({ auto: false, index: 3 });
    expect(w.view()).toBe('switching');
    expect(w.calls.at(-1)).toMatchObject({ method: 'connect', options: { index: 3, mode: 'main' } });
    w.engine('state', { state: 'connected', activeIndex: 3 });
    expect(w.view()).toBe('on');
    w.core.choose({ auto: true, index: 0 });
    expect(w.view()).toBe('switching');
    await vi.advanceTimersByTimeAsync(15_001);
    expect(w.view()).toBe('on');
  });

  it('a new link while connected reconnects with it; the backup VPN hands back to the own link once', async () => {
    const w = world({ state: 'connected', activeIndex: 0, mode: 'main' });
    w.core.mount();
    await vi.advanceTimersByTimeAsync(0);
    w.core.setLink('https://sub.orvantide.com/s/new', true);
    expect(w.calls.at(-1)).toMatchObject({ method: 'connect', options: { subscriptionUrl: 'https://sub.orvantide.com/s/new' } });
    const switched = vi.fn();
    w.core.onSwitchedToOwn = switched;
    w.engine('state', { state: 'connected', mode: 'backup' });
    w.engine('state', { state: 'connected', mode: 'backup' });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.calls.filter((c) => c.method === 'connect' && c.options?.mode === 'main')).toHaveLength(2);
    expect(switched).toHaveBeenCalledOnce();
  });

  it('reconnecting shows the health reason; back to connected says recovered or switched', async () => {
    const w = world({ state: 'connected', activeIndex: 0 });
    w.core.mount();
    await vi.advanceTimersByTimeAsync(0);
    w.engine('health', { event: 'stall' });
    w.engine('state', { state: 'reconnecting' });
    expect(w.snap().healthReason).toBe('stall');
    w.engine('health', { event: 'pinned-unreachable' });
    w.engine('health', { event: 'probe-failed' });
    expect(w.snap().healthReason).toBe('pinned-unreachable');
    w.engine('state', { state: 'connected' });
    expect(w.snap().recovered).toBe('recovered');
    await vi.advanceTimersByTimeAsync(3001);
    expect(w.snap().recovered).toBeNull();
    w.engine('state', { state: 'reconnecting' });
    w.engine('health', { event: 'server-switch' });
    w.engine('state', { state: 'connected' });
    expect(w.snap().recovered).toBe('switched');
    await vi.advanceTimersByTimeAsync(31_000);
    w.engine('state', { state: 'reconnecting' });
    expect(w.snap().healthReason).toBeNull();
  });

  it.each([
    ['all-dead-wait', '120000'],
    ['pinned-unreachable', '2'],
  ])('"%s" while connected stays on screen until the engine recovers or the tunnel changes', async (event, detail) => {
    const w = world({ state: 'connected', activeIndex: 2 });
    w.core.mount();
    await vi.advanceTimersByTimeAsync(1000);
    w.engine('health', { event, detail, activeIndex: 2 });
    // The engine repeats the notice every couple of minutes and keeps "connected".
    for (let i = 0; i < 3; i++) {
      await vi.advanceTimersByTimeAsync(60_000);
      w.engine('state', { state: 'connected', activeIndex: 2 });
      expect([w.view(), w.snap().healthTrouble, w.snap().healthReason]).toEqual(['on', event, event]);
    }
    w.engine('health', { event: 'probe-failed', detail: 'stall x1' });
    expect(w.snap().healthTrouble).toBe(event);
    w.engine('health', { event: 'recovered', detail: 'after 3' });
    expect([w.snap().healthTrouble, w.snap().healthReason]).toEqual([null, null]);

    w.engine('health', { event });
    w.engine('state', { state: 'disconnected', activeIndex: -1 });
    expect(w.snap().healthTrouble).toBeNull();
    w.engine('state', { state: 'connected', activeIndex: 2 });
    w.engine('health', { event });
    w.core.choose({ auto: false, index: 0, name: 'x' });
    expect(w.snap().healthTrouble).toBeNull();
  });

  it('every connect of the own subscription asks with the pick: -1 for automatic, the index for a fixed server', async () => {
    const w = world({ state: 'paused', activeIndex: 1 });
    w.core.mount();
    await vi.advanceTimersByTimeAsync(0);
    w.core.choose({ auto: false, index: 3, name: 'c' });
    w.core.toggle();
    w.engine('state', { state: 'connected', activeIndex: 3 });
    w.core.choose({ auto: true, index: 3 });
    const connects = w.calls.filter((c) => c.method === 'connect').map((c) => c.options);
    const url = 'https://sub.orvantide.com/s/x';
    expect(connects).toEqual([
      { subscriptionUrl: url, index: 3, mode: 'main' },
      { subscriptionUrl: url, index: -1, mode: 'main' },
    ]);
  });

  it('a connect of its own takes the pick the screen shows, also after the pick moved without a choice', async () => {
    const w = world();
    let shown = { auto: false, index: 2, name: 'b' };
    w.core.pick = shown;
    w.core.pickSource = () => shown;
    w.core.mount();
    await vi.advanceTimersByTimeAsync(0);
    shown = { auto: true, index: 2, name: 'b' };
    w.core.autoConnect();
    expect(w.calls.at(-1)?.options?.index).toBe(-1);
    w.engine('state', { state: 'disconnected' });
    await vi.advanceTimersByTimeAsync(7000);
    shown = { auto: false, index: 4, name: 'd' };
    w.core.toggle();
    expect(w.calls.at(-1)?.options?.index).toBe(4);
  });

  it('a connection error asks for rescue addresses once and connects again when they changed', async () => {
    const w = world();
    w.core.mount();
    await vi.advanceTimersByTimeAsync(0);
    const rescue = vi.fn(async () => true);
    w.core.rescue = rescue;
    w.engine('state', { state: 'error', error: 'dial tcp: connection refused' });
    await vi.advanceTimersByTimeAsync(0);
    expect(rescue).toHaveBeenCalledOnce();
    expect(w.calls.filter((c) => c.method === 'connect')).toHaveLength(1);
    // The rescue goes on, on screen, until the engine has left "connecting".
    w.engine('state', { state: 'connecting' });
    await vi.advanceTimersByTimeAsync(1000);
    expect(w.snap().rescuing).toBe(true);
    w.engine('state', { state: 'error', error: 'dial tcp: connection refused' });
    expect(w.snap().rescuing).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(rescue).toHaveBeenCalledOnce();
  });
});
