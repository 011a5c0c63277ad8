// Pure rules of the VPN screen: the view, error classes and units.
import type { View } from './vpnView';

export type EngineState = 'disconnected' | 'connecting' | 'connected' | 'reconnecting' | 'paused' | 'error';

export type IntentKind = 'connecting' | 'disconnecting' | 'cancelling' | 'switching';

export interface Intent {
  kind: IntentKind;
  at: number;
  /** "connecting" only: the connect call is still awaited. */
  awaiting?: boolean;
}

/** The engine's connect request for a pick; -1 (no pick, or automatic) lets the engine choose. */
export function connectRequest(
  subscriptionUrl: string,
  pick: { auto: boolean; index: number } | null,
  mode?: 'main' | 'backup',
): Record<string, unknown> {
  const index = !pick || pick.auto ? -1 : pick.index;
  return mode ? { subscriptionUrl, index, mode } : { subscriptionUrl, index };
}

export function asEngineState(v: unknown): EngineState | null {
  return v === 'disconnected' || v === 'connecting' || v === 'connected' || v === 'reconnecting' || v === 'paused' || v === 'error'
    ? v
    : null;
}

/** What the screen shows, first match wins. */
export function deriveView(
  state: EngineState,
  intent: Intent | null,
  now: number,
  pressedAt: number,
  errorShown: boolean,
): View {
  if (intent?.kind === 'disconnecting') return now - intent.at < 300 ? 'off' : 'disconnecting';
  if (intent?.kind === 'cancelling') return 'off';
  if (intent?.kind === 'switching' && ['connected', 'reconnecting', 'disconnected', 'connecting'].includes(state)) {
    return 'switching';
  }
  if (intent?.kind === 'connecting' && state === 'disconnected') return 'connecting';
  switch (state) {
    case 'connecting':
      return 'connecting';
    case 'connected':
      return now - pressedAt < 600 ? 'connecting' : 'on';
    case 'reconnecting':
      return 'reconnecting';
    case 'paused':
      return 'paused';
    default:
      return errorShown ? 'error' : 'off';
  }
}

const errorClasses: [RegExp, string][] = [
  [/timeout|timed out|deadline/, 'app.connect.error.timeout'],
  [/subscription\W*is\W*required|no\W*url|нет\W*ссылки/, 'app.connect.error.noLink'],
  [/(^|[^\p{L}\p{N}_])(401|403)($|[^\p{L}\p{N}_])|unauthor|forbidden|expired|invalid subscription|истек/u, 'app.connect.error.subscriptionInvalid'],
  [/network|failed to fetch|failed to connect|econn|unreachable|no address|dns|host|connection refused/, 'app.connect.error.network'],
  [/permission|denied|not prepared|revoked|отклонил/, 'app.connect.error.permission'],
  [/cancel|отменено/, 'app.connect.error.canceled'],
  [/socks|ядро|hev|инбаунд/, 'app.connect.error.startFailed'],
  [/нет конфигов|пустой список серверов/, 'app.connect.error.noServers'],
];

/** The desktop program's answer while the engine does not run (its text, or its code). */
export function isServiceDown(text: string): boolean {
  return /service is not running|service_unavailable/i.test(text);
}

/** How the user starts the engine by hand. */
export const START_SERVICE_COMMAND = 'sudo systemctl start orvantide-vpn';

/** The translation key of an error text's class, or null for an unclassified text. */
export function classifyError(text: string): string | null {
  const t = text.trim().toLowerCase();
  for (const [re, key] of errorClasses) if (re.test(t)) return key;
  return null;
}

export interface Unit {
  key: string;
  value: string;
}

const num = (lang: string, v: number, digits: number) =>
  new Intl.NumberFormat(lang === 'ua' ? 'uk' : lang || 'ru', {
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
    numberingSystem: 'latn',
  }).format(v);

export function formatBytes(bytes: number, lang: string): Unit {
  const b = Math.max(0, bytes || 0);
  if (b >= 1024 ** 3) return { key: 'app.desktop.units.gb', value: num(lang, b / 1024 ** 3, 1) };
  if (b >= 1024 ** 2) return { key: 'app.desktop.units.mb', value: num(lang, b / 1024 ** 2, 0) };
  return { key: 'app.desktop.units.kb', value: num(lang, b / 1024, 0) };
}

export function formatRate(bytesPerSecond: number, lang: string): Unit {
  const bits = Math.max(0, bytesPerSecond || 0) * 8;
  if (bits >= 1_000_000) {
    const m = bits / 1_000_000;
    return { key: 'app.desktop.units.mbps', value: num(lang, m, m < 100 ? 1 : 0) };
  }
  return { key: 'app.desktop.units.kbps', value: num(lang, bits / 1000, 0) };
}

const two = (n: number) => String(n).padStart(2, '0');

/** mm:ss; from an hour h:mm:ss; from ten hours h:mm. */
export function formatSessionTime(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  if (h >= 10) return `${h}:${two(m)}`;
  if (h >= 1) return `${h}:${two(m)}:${two(sec)}`;
  return `${two(m)}:${two(sec)}`;
}

export interface Counters {
  downOffset: number;
  upOffset: number;
  lastDown: number;
  lastUp: number;
  samples: { down: number; up: number }[];
}

export const freshCounters = (): Counters => ({ downOffset: 0, upOffset: 0, lastDown: 0, lastUp: 0, samples: [] });

/** Folds one "stats" event in; restarted engine counters do not make the totals drop. */
export function addStats(c: Counters, s: { uplink?: unknown; downlink?: unknown; upTotal?: unknown; downTotal?: unknown }): Counters {
  const down = Number(s.downTotal) || 0;
  const up = Number(s.upTotal) || 0;
  const next = { ...c, samples: [...c.samples, { down: Number(s.downlink) || 0, up: Number(s.uplink) || 0 }].slice(-3) };
  if (down < c.lastDown) next.downOffset += c.lastDown;
  if (up < c.lastUp) next.upOffset += c.lastUp;
  next.lastDown = down;
  next.lastUp = up;
  return next;
}

export function totals(c: Counters): { down: number; up: number } {
  return { down: c.downOffset + c.lastDown, up: c.upOffset + c.lastUp };
}

export function meanRates(c: Counters): { down: number; up: number } {
  if (c.samples.length === 0) return { down: 0, up: 0 };
  const sum = c.samples.reduce((a, s) => ({ down: a.down + s.down, up: a.up + s.up }), { down: 0, up: 0 });
  return { down: sum.down / c.samples.length, up: sum.up / c.samples.length };
}

const SPARK_POINTS = 60;
// The smallest full height of the speed line: 100 kbit/s. Below it a rate that the dock reads
// as 0 or a few Kbps stays near the floor instead of filling the height with noise.
const SPARK_FLOOR_BYTES = 12_500;

/** The speed line's points (the last 60 one-second rates) in a w x h box. */
export function sparkPoints(values: number[], w: number, h: number): string {
  // The minute before the first sample counts as silence, so the line always spans the
  // whole width instead of starting as a speck at the right end.
  const padded = [...Array<number>(Math.max(0, SPARK_POINTS - values.length)).fill(0), ...values.slice(-SPARK_POINTS)];
  const max = Math.max(SPARK_FLOOR_BYTES, ...padded);
  const step = w / (SPARK_POINTS - 1);
  return padded.map((v, i) => `${(i * step).toFixed(1)},${(h - 1.5 - (Math.max(0, v) / max) * (h - 4)).toFixed(1)}`).join(' ');
}
