import { afterEach, describe, expect, it, vi } from 'vitest';
import { ReachabilityMonitor, statusMeansOnline } from './reachability';

afterEach(() => vi.useRealTimers());

describe('reachability', () => {
  it.each([
    [200, true],
    [500, true],
    [404, true],
    [502, false],
    [503, false],
    [504, false],
    [null, false],
  ])('health answer %s means online: %s', (status, online) => expect(statusMeansOnline(status)).toBe(online));

  it('probes while the browser says offline, every 30 s while someone listens', async () => {
    vi.useFakeTimers();
    const probe = vi.fn(async () => 503);
    let browser = false;
    const m = new ReachabilityMonitor(probe, 'https://x/health/unified', () => browser, () => true);
    const seen: boolean[] = [];
    m.subscribe((o) => seen.push(o));
    await m.check();
    expect(m.isOnline()).toBe(false);
    expect(probe).toHaveBeenCalledWith('https://x/health/unified', 6000);
    probe.mockResolvedValue(500);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(probe).toHaveBeenCalledTimes(2);
    expect(m.isOnline()).toBe(true);
    expect(seen).toEqual([true]);
    browser = true;
    m.onBrowserOnline();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(probe).toHaveBeenCalledTimes(2);
  });

  it('an online event cancels a probe still running', async () => {
    let finish!: (s: number) => void;
    const probe = vi.fn(() => new Promise<number>((r) => (finish = r)));
    const m = new ReachabilityMonitor(probe, 'u', () => false, () => true);
    const p = m.check();
    void m.check();
    expect(probe).toHaveBeenCalledTimes(1);
    m.onBrowserOnline();
    finish(503);
    await p;
    expect(m.isOnline()).toBe(true);
  });

  it('a hidden page does not probe', async () => {
    const probe = vi.fn(async () => 200);
    const m = new ReachabilityMonitor(probe, 'u', () => false, () => false);
    await m.check();
    expect(probe).not.toHaveBeenCalled();
  });
});
