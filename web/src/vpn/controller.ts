// The VPN controller: follows the engine's tunnel state, turns presses into connect,
// disconnect, pause and resume, keeps the session timer, counters and health log, and
// publishes the view record. Runs on the page's one event loop; timers are the page's.
import { local } from '../lib/storage';
import { addStats, asEngineState, connectRequest, deriveView, freshCounters, meanRates, totals, type Counters, type EngineState, type Intent } from './rules';
import type { View } from './vpnView';

export interface Pick {
  auto: boolean;
  index: number;
  name?: string;
}

export interface HealthEntry {
  event: string;
  detail?: unknown;
  activeIndex?: number;
  at: number;
}

export interface Numbers {
  downBps: number;
  upBps: number;
  downTotal: number;
  upTotal: number;
  seconds: number;
}

export interface Snapshot {
  ready: boolean;
  view: View;
  native: EngineState;
  mode: 'main' | 'backup';
  error: string | null;
  activeIndex: number;
  slow: boolean;
  autoAttempt: boolean;
  healthLog: HealthEntry[];
  numbers: Numbers;
  lastSession: { downTotal: number; upTotal: number; seconds: number } | null;
  /** The last 60 one-second rate samples, oldest first. */
  history: { down: number; up: number }[];
  healthReason: string | null;
  /** A health notice after which the tunnel stays "connected" but carries nothing. */
  healthTrouble: string | null;
  recovered: 'switched' | 'recovered' | null;
  rescuing: boolean;
}

export interface Deps {
  call(method: string, options?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: (data: unknown) => void): () => void;
  now(): number;
  visible(): boolean;
  publish(s: Snapshot): void;
}

const SESSION_KEY = 'orv-session';
const zero: Numbers = { downBps: 0, upBps: 0, downTotal: 0, upTotal: 0, seconds: 0 };

// Health notices after which the engine keeps the state "connected" while nothing passes;
// they stay on screen until the engine reports "recovered", moves to another server, or the
// tunnel goes down or is connected anew.
const STICKY_HEALTH = ['all-dead-wait', 'pinned-unreachable'];

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  return 'Desktop call failed';
}

export class VpnCore {
  private state: EngineState = 'disconnected';
  private known = false;
  private engineError: string | null = null;
  private shownError: string | null = null;
  private activeIndex = -1;
  private mode: 'main' | 'backup' = 'main';
  private intent: Intent | null = null;
  private intentTimer: ReturnType<typeof setTimeout> | undefined;
  private viewTimer: ReturnType<typeof setTimeout> | undefined;
  private pollTimer: ReturnType<typeof setInterval> | undefined;
  private tickTimer: ReturnType<typeof setTimeout> | undefined;
  private slowTimer: ReturnType<typeof setTimeout> | undefined;
  private pressedAt = 0;
  private cancelAt = -Infinity;
  private slow = false;
  private autoAttempt = false;
  private counters: Counters = freshCounters();
  private accumulated = 0;
  private segmentStart: number | null = null;
  private numbers: Numbers = zero;
  private lastSession: Snapshot['lastSession'] = null;
  private history: { down: number; up: number }[] = [];
  private health: HealthEntry[] = [];
  private unlisten: (() => void)[] = [];
  private recovered: Snapshot['recovered'] = null;
  private recoveredTimer: ReturnType<typeof setTimeout> | undefined;
  private returnArmed = true;
  private connectRescueDone = false;
  private rescuing = false;
  // The rescue's connect was sent: the rescue shows until the engine has left "connecting".
  private rescueConnect = false;
  private rescueTimer: ReturnType<typeof setTimeout> | undefined;
  private healthTrouble: string | null = null;

  /** Asks for fresh rescue addresses; true when they changed (the backup module's fetchRescue). */
  rescue: () => Promise<boolean> = async () => false;
  /** Shown once the tunnel went back from the backup VPN to the own subscription. */
  onSwitchedToOwn: () => void = () => undefined;

  link: string | null = null;
  active = false;
  /** The last pick the core acted on (connected with or was handed by a choice). */
  pick: Pick = { auto: true, index: 0 };
  /** The pick the screen shows (the server list keeps it); a connect of its own takes it. */
  pickSource: (() => Pick) | null = null;

  private shownPick(): Pick {
    return this.pickSource?.() ?? this.pick;
  }

  constructor(private readonly d: Deps) {
    try {
      const s = JSON.parse(local.get(SESSION_KEY) ?? 'null') as { accumulated?: number; segmentStart?: number | null } | null;
      if (s && typeof s.accumulated === 'number') {
        this.accumulated = s.accumulated;
        this.segmentStart = typeof s.segmentStart === 'number' ? s.segmentStart : null;
      }
    } catch {
      // a damaged record starts a new session
    }
  }

  mount(): void {
    this.unlisten.push(this.d.listen('state', (p) => this.onState(p as Record<string, unknown>)));
    this.unlisten.push(this.d.listen('stats', (p) => this.onStats(p as Record<string, unknown>)));
    this.unlisten.push(this.d.listen('health', (p) => this.onHealth(p as Record<string, unknown>)));
    void this.refreshStatus();
    this.emit();
  }

  unmount(): void {
    for (const u of this.unlisten) u();
    this.unlisten = [];
    for (const t of [this.intentTimer, this.viewTimer, this.tickTimer, this.slowTimer, this.recoveredTimer, this.rescueTimer]) {
      if (t !== undefined) clearTimeout(t);
    }
    if (this.pollTimer !== undefined) clearInterval(this.pollTimer);
  }

  async refreshStatus(): Promise<void> {
    try {
      const r = (await this.d.call('getStatus')) as Record<string, unknown>;
      this.applyState(r, true);
    } catch {
      this.known = true;
      this.emit();
    }
  }

  onState(p: Record<string, unknown>): void {
    this.applyState(p, 'mode' in p);
  }

  private applyState(p: Record<string, unknown>, withMode: boolean): void {
    const next = asEngineState(p?.state) ?? this.state;
    const prev = this.state;
    const wasKnown = this.known;
    this.state = next;
    this.known = true;
    this.engineError = typeof p?.error === 'string' && p.error !== '' ? p.error : null;
    if (typeof p?.activeIndex === 'number') this.activeIndex = p.activeIndex;
    if (withMode) {
      const mode = p?.mode === 'backup' ? 'backup' : 'main';
      if (mode !== this.mode) this.healthTrouble = null;
      this.mode = mode;
    }
    if (next !== 'connected' && next !== 'reconnecting') this.healthTrouble = null;
    if (next === 'disconnected') this.counters = { ...this.counters, samples: [] };
    if (next === 'paused') this.counters = { ...this.counters, samples: this.counters.samples.map(() => ({ down: 0, up: 0 })) };

    // Intents that the new state ends.
    const i = this.intent;
    if (i) {
      if (i.kind === 'connecting' && next !== 'connecting' && next !== 'disconnected') this.setIntent(null);
      else if ((i.kind === 'disconnecting' || i.kind === 'cancelling') && (next === 'disconnected' || next === 'error')) this.setIntent(null);
      else if (i.kind === 'switching' && next === 'connected') this.setIntent(null);
    }
    if ((next === 'error' || next === 'disconnected') && this.engineError && this.d.now() - this.cancelAt >= 5000) {
      this.shownError = this.engineError;
      this.autoAttempt = false;
    }
    if (next === 'connected' || next === 'disconnected') this.autoAttempt = false;
    if (prev === 'reconnecting' && next === 'connected') {
      const now = this.d.now();
      const switched = this.health.some((h) => h.event === 'server-switch' && now - h.at < 30_000);
      this.setRecovered(switched ? 'switched' : 'recovered', switched ? 10_000 : 3000);
    }
    if (this.rescueConnect && next !== 'connecting' && !(next === 'disconnected' && prev !== 'connecting')) {
      this.rescueConnect = false;
      this.rescuing = false;
      if (this.rescueTimer !== undefined) clearTimeout(this.rescueTimer);
      this.rescueTimer = undefined;
    }
    this.session(prev, next, wasKnown);
    this.followBackup();
    this.followConnectRescue();
    this.followPolling();
    this.followSlow(prev);
    this.emit();
  }

  private setRecovered(r: Snapshot['recovered'], ms: number): void {
    if (this.recoveredTimer !== undefined) clearTimeout(this.recoveredTimer);
    this.recovered = r;
    this.recoveredTimer = setTimeout(() => {
      this.recovered = null;
      this.emit();
    }, ms);
  }

  /** While a health notice is fresh, why the tunnel is reconnecting. */
  healthReason(): string | null {
    if (this.healthTrouble && (this.state === 'reconnecting' || this.state === 'connected')) return this.healthTrouble;
    if (this.state !== 'reconnecting') return null;
    const now = this.d.now();
    const newest = this.health[0];
    if (!newest || now - newest.at >= 30_000) return null;
    if (this.health.some((h) => h.event === 'pinned-unreachable' && now - h.at < 30_000)) return 'pinned-unreachable';
    return newest.event;
  }

  /** Back from the backup VPN to the own subscription once it is usable again. */
  private followBackup(): void {
    const inBackup = this.mode === 'backup' && ['connected', 'reconnecting', 'connecting'].includes(this.state);
    if (!inBackup) {
      this.returnArmed = true;
      return;
    }
    if (!this.returnArmed || !this.link || !this.active) return;
    this.returnArmed = false;
    this.connectMain(this.link, this.shownPick())
      .then(() => this.onSwitchedToOwn())
      .catch((e) => this.fail(e));
  }

  /** Once per page life: a connection error asks for fresh rescue addresses and tries again with them. */
  private followConnectRescue(): void {
    if (this.connectRescueDone || !this.shownError || !this.link || !this.active) return;
    if (this.state !== 'error' && this.state !== 'disconnected') return;
    this.connectRescueDone = true;
    this.rescuing = true;
    this.emit();
    void this.rescue()
      .then(async (changed) => {
        if (!changed) return;
        await this.connectNow();
        if (this.shownError === null) {
          this.rescueConnect = true;
          this.rescueTimer = setTimeout(() => this.endRescue(), 120_000);
        }
      })
      .catch(() => undefined)
      .finally(() => {
        if (!this.rescueConnect) this.endRescue();
      });
  }

  private endRescue(): void {
    if (this.rescueTimer !== undefined) clearTimeout(this.rescueTimer);
    this.rescueTimer = undefined;
    this.rescueConnect = false;
    this.rescuing = false;
    this.emit();
  }

  /** The account's link became known or changed. */
  setLink(link: string | null, active: boolean): void {
    const before = this.link;
    this.link = link;
    this.active = active;
    if (before && link && before !== link && this.mode === 'main' && ['connected', 'reconnecting', 'connecting'].includes(this.state)) {
      this.connectMain(link, this.shownPick()).catch((e) => this.fail(e));
    }
    this.followBackup();
  }

  /** The list moved the pick by itself (its server left the list): no connect, no switch. */
  adoptPick(pick: Pick): void {
    this.pick = pick;
    this.emit();
  }

  /** A server was chosen (the server list stores the pick itself). */
  choose(pick: Pick, options: { connect?: boolean } = {}): void {
    const before = this.pick;
    this.pick = pick;
    this.shownError = null;
    if (!this.link) {
      this.emit();
      return;
    }
    const i = this.intent?.kind;
    if (options.connect && (this.state === 'disconnected' || this.state === 'error') && i !== 'connecting' && i !== 'disconnecting') {
      void this.connectNow(pick);
      return;
    }
    const changed = before.auto !== pick.auto || (!pick.auto && before.index !== pick.index);
    if (changed) {
      if (this.state === 'connected' || this.state === 'reconnecting') {
        this.setIntent({ kind: 'switching', at: this.d.now() }, 15_000);
        this.connectMain(this.link, pick).catch((e) => this.fail(e));
      } else if (this.state === 'connecting') {
        this.connectMain(this.link, pick).catch((e) => this.fail(e));
      }
    }
    this.emit();
  }

  private session(prev: EngineState, next: EngineState, wasKnown: boolean): void {
    const now = this.d.now();
    if ((next === 'connected' || next === 'reconnecting') && this.segmentStart === null) {
      this.segmentStart = now;
      this.store();
    } else if (next === 'paused' && this.segmentStart !== null) {
      this.accumulated += now - this.segmentStart;
      this.segmentStart = null;
      this.store();
    } else if (next === 'disconnected' || next === 'error') {
      const seconds = Math.floor(this.elapsed() / 1000);
      const t = totals(this.counters);
      if (wasKnown && prev !== next && (seconds >= 1 || t.down > 0)) {
        this.lastSession = { downTotal: t.down, upTotal: t.up, seconds };
      }
      this.accumulated = 0;
      this.segmentStart = null;
      this.counters = freshCounters();
      this.history = [];
      this.numbers = zero;
      local.remove(SESSION_KEY);
    }
    this.followTick();
  }

  private elapsed(): number {
    return this.accumulated + (this.segmentStart !== null ? this.d.now() - this.segmentStart : 0);
  }

  private store(): void {
    local.set(SESSION_KEY, JSON.stringify({ accumulated: this.accumulated, segmentStart: this.segmentStart }));
  }

  onStats(p: Record<string, unknown>): void {
    this.counters = addStats(this.counters, p ?? {});
    this.history = [...this.history, { down: Number(p?.downlink) || 0, up: Number(p?.uplink) || 0 }].slice(-60);
  }

  onHealth(p: Record<string, unknown>): void {
    if (typeof p?.activeIndex === 'number') this.activeIndex = p.activeIndex;
    const entry: HealthEntry = { event: String(p?.event ?? ''), detail: p?.detail, at: this.d.now() };
    if (typeof p?.activeIndex === 'number') entry.activeIndex = p.activeIndex;
    this.health = [entry, ...this.health].slice(0, 50);
    const up = this.state === 'connected' || this.state === 'reconnecting';
    if (STICKY_HEALTH.includes(entry.event) && up) this.healthTrouble = entry.event;
    else if (entry.event === 'recovered' || entry.event === 'server-switch') this.healthTrouble = null;
    this.emit();
  }

  clearHealth(): void {
    this.health = [];
    this.emit();
  }

  private followTick(): void {
    const up = this.state === 'connected' || this.state === 'reconnecting' || this.state === 'paused';
    if (!up) {
      if (this.tickTimer !== undefined) clearTimeout(this.tickTimer);
      this.tickTimer = undefined;
      return;
    }
    if (this.tickTimer !== undefined) return;
    const schedule = () => {
      const delay = 1000 - (this.elapsed() % 1000) + 20;
      this.tickTimer = setTimeout(() => {
        this.tickTimer = undefined;
        if (this.d.visible()) this.publishNumbers();
        this.followTick();
      }, delay);
    };
    schedule();
  }

  private publishNumbers(): void {
    const rates = this.state === 'paused' ? { down: 0, up: 0 } : meanRates(this.counters);
    const t = totals(this.counters);
    this.numbers = { downBps: rates.down, upBps: rates.up, downTotal: t.down, upTotal: t.up, seconds: Math.floor(this.elapsed() / 1000) };
    this.emit();
  }

  private followPolling(): void {
    const poll = this.state === 'connecting' || this.state === 'reconnecting';
    if (poll && this.pollTimer === undefined) this.pollTimer = setInterval(() => void this.refreshStatus(), 1500);
    if (!poll && this.pollTimer !== undefined) {
      clearInterval(this.pollTimer);
      this.pollTimer = undefined;
    }
  }

  private followSlow(prev: EngineState): void {
    if (this.state !== 'connecting') {
      if (this.slowTimer !== undefined) clearTimeout(this.slowTimer);
      this.slowTimer = undefined;
      this.slow = false;
    } else if (prev !== 'connecting' || this.slowTimer === undefined) {
      if (this.slowTimer === undefined) {
        this.slowTimer = setTimeout(() => {
          this.slow = true;
          this.emit();
        }, 8000);
      }
    }
  }

  private setIntent(i: Intent | null, lapseMs?: number): void {
    if (this.intentTimer !== undefined) clearTimeout(this.intentTimer);
    this.intentTimer = undefined;
    this.intent = i;
    if (i && lapseMs !== undefined) {
      this.intentTimer = setTimeout(() => {
        if (this.intent === i) {
          this.intent = null;
          this.emit();
        }
      }, lapseMs);
    }
  }

  /** Every connect of the own subscription goes through here. */
  private connectMain(link: string, pick: Pick): Promise<unknown> {
    this.healthTrouble = null;
    return this.d.call('connect', connectRequest(link, pick, 'main'));
  }

  private fail(e: unknown): void {
    this.shownError = errorText(e);
    this.emit();
  }

  async connectNow(pick: Pick = this.shownPick()): Promise<void> {
    if (!this.link || !this.active) return;
    this.pick = pick;
    this.shownError = null;
    this.pressedAt = this.d.now();
    const mine: Intent = { kind: 'connecting', at: this.pressedAt, awaiting: true };
    this.setIntent(mine, 120_000);
    this.emit();
    try {
      await this.connectMain(this.link, pick);
      if (this.intent === mine) this.setIntent({ kind: 'connecting', at: mine.at }, 6000);
    } catch (e) {
      if (this.intent === mine) this.setIntent(null);
      this.fail(e);
    }
    this.emit();
  }

  toggle(): void {
    const s = this.state;
    const i = this.intent;
    if (i?.kind === 'disconnecting') return;
    if (s === 'connecting' || (i?.kind === 'connecting' && s === 'disconnected')) {
      this.cancelAt = this.d.now();
      this.setIntent({ kind: 'cancelling', at: this.cancelAt }, 5000);
      this.emit();
      this.d.call('disconnect').catch((e) => this.fail(e));
      return;
    }
    if (s === 'connected' || s === 'reconnecting') {
      this.stop();
      return;
    }
    if (s === 'paused') {
      this.shownError = null;
      this.pressedAt = this.d.now();
      this.emit();
      const pick = this.shownPick();
      this.pick = pick;
      const fixed = !pick.auto && pick.index !== this.activeIndex;
      const p = fixed && this.link ? this.connectMain(this.link, pick) : this.d.call('resume');
      p.catch((e) => this.fail(e));
      return;
    }
    void this.connectNow();
  }

  pause(): void {
    if (this.state !== 'connected' && this.state !== 'reconnecting') return;
    this.d.call('pause').catch((e) => this.fail(e));
  }

  stop(): void {
    this.setIntent({ kind: 'disconnecting', at: this.d.now() }, 6000);
    this.emit();
    this.d.call('disconnect').catch((e) => this.fail(e));
  }

  /** Marks an automatic connect and starts it. */
  autoConnect(): void {
    if (!this.link || !this.active || this.state !== 'disconnected') return;
    this.autoAttempt = true;
    void this.connectNow();
  }

  snapshot(): Snapshot {
    const now = this.d.now();
    return {
      ready: this.known,
      view: deriveView(this.state, this.intent, now, this.pressedAt, this.shownError !== null),
      native: this.state,
      mode: this.mode,
      error: this.shownError,
      activeIndex: this.activeIndex,
      slow: this.slow,
      autoAttempt: this.autoAttempt,
      healthLog: this.health,
      numbers: this.numbers,
      lastSession: this.lastSession,
      history: this.history,
      healthReason: this.healthReason(),
      healthTrouble: this.healthTrouble,
      recovered: this.recovered,
      rescuing: this.rescuing,
    };
  }

  private emit(): void {
    this.d.publish(this.snapshot());
    // The view also changes with time alone (300 ms and 600 ms after a press).
    if (this.viewTimer !== undefined) clearTimeout(this.viewTimer);
    const now = this.d.now();
    const waits = [this.intent?.kind === 'disconnecting' ? this.intent.at + 300 - now : -1, this.pressedAt + 600 - now].filter(
      (w) => w > 0,
    );
    if (waits.length > 0) {
      this.viewTimer = setTimeout(() => {
        this.viewTimer = undefined;
        this.d.publish(this.snapshot());
      }, Math.min(...waits) + 1);
    }
  }
}
