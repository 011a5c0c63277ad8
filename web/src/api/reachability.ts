// Whether the account service can be reached: the browser's network flag, and while it says
// there is none, a probe of the service's health address every 30 seconds.
import { useSyncExternalStore } from 'react';
import { healthUrl } from '../config';

type Probe = (url: string, timeoutMs: number) => Promise<number>;

const defaultProbe: Probe = async (url, timeoutMs) => {
  const res = await fetch(url, { method: 'GET', signal: AbortSignal.timeout(timeoutMs) });
  return res.status;
};

/** Any answer but a gateway failure means the service is reachable. */
export function statusMeansOnline(status: number | null): boolean {
  return status !== null && status !== 502 && status !== 503 && status !== 504;
}

export class ReachabilityMonitor {
  private online: boolean;
  private subs = new Set<(online: boolean) => void>();
  private generation = 0;
  private probing = false;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly probe: Probe = defaultProbe,
    private readonly url: string = healthUrl,
    private readonly browserOnline: () => boolean = () => navigator.onLine,
    private readonly visible: () => boolean = () => document.visibilityState === 'visible',
  ) {
    this.online = browserOnline();
  }

  isOnline(): boolean {
    return this.online;
  }

  subscribe(cb: (online: boolean) => void): () => void {
    this.subs.add(cb);
    return () => this.subs.delete(cb);
  }

  private set(online: boolean): void {
    if (online === this.online) return;
    this.online = online;
    for (const cb of [...this.subs]) cb(online);
  }

  /** Installs the browser's network and visibility listeners. */
  start(): void {
    window.addEventListener('online', () => this.onBrowserOnline());
    window.addEventListener('offline', () => this.check());
    document.addEventListener('visibilitychange', () => {
      if (this.visible()) this.check();
    });
    if (!this.browserOnline()) this.check();
  }

  onBrowserOnline(): void {
    this.generation++;
    this.probing = false;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    this.set(true);
  }

  /** Probes when the browser reports no network and the page is visible. */
  async check(): Promise<void> {
    if (this.browserOnline()) {
      this.set(true);
      return;
    }
    if (!this.visible() || this.probing) return;
    this.probing = true;
    const gen = this.generation;
    let status: number | null = null;
    try {
      status = await this.probe(this.url, 6000);
    } catch {
      status = null;
    }
    if (gen !== this.generation) return;
    this.probing = false;
    this.set(statusMeansOnline(status));
    if (!this.browserOnline() && this.subs.size > 0) {
      if (this.timer !== undefined) clearTimeout(this.timer);
      this.timer = setTimeout(() => {
        this.timer = undefined;
        void this.check();
      }, 30_000);
    }
  }
}

export const reachability = new ReachabilityMonitor();

export function useOnline(): boolean {
  return useSyncExternalStore(
    (cb) => reachability.subscribe(cb),
    () => reachability.isOnline(),
  );
}
