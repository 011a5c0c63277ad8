// The Telegram attempt of the sign-in sheet as a pure state machine: the sheet feeds it the
// answers and timer ticks and runs the effect each step asks for.
export type SheetMode = 'login' | 'link';

export interface Attempt {
  token: string;
  botUsername: string;
  miniappUrl: string | null;
  /** Seconds the code stays valid. */
  expiresIn: number;
}

export type TgPhase = 'preparing' | 'waiting' | 'failed' | 'expired' | 'done';

export interface TgState {
  phase: TgPhase;
  attempt: Attempt | null;
  polling: boolean;
  /** Translation key of the error line, when the attempt ended in one. */
  errorKey: string | null;
}

export type TgEvent =
  | { type: 'request' }
  | { type: 'attempt'; body: unknown }
  | { type: 'requestFailed'; status?: number }
  | { type: 'pollStart' }
  /** status 0: the request itself failed. */
  | { type: 'pollAnswer'; status: number; body: unknown }
  | { type: 'expire' };

export interface SignInTokens {
  access: string;
  refresh: string;
  user: unknown;
}

export type TgEffect =
  | { kind: 'signIn'; tokens: SignInTokens }
  | { kind: 'merge'; token: string }
  | { kind: 'finishLink' }
  | null;

export const POLL_MS = 2500;
export const DEFAULT_EXPIRES_S = 300;

export const initialTg: TgState = { phase: 'preparing', attempt: null, polling: false, errorKey: null };

const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export function parseAttempt(body: unknown): Attempt | null {
  const b = obj(body);
  const token = text(b.token);
  if (!token) return null;
  const exp = Number(b.expires_in);
  return {
    token,
    botUsername: text(b.bot_username) ?? '',
    miniappUrl: text(b.miniapp_url),
    expiresIn: Number.isFinite(exp) && exp > 0 ? exp : DEFAULT_EXPIRES_S,
  };
}

/** Telegram's bot link that signs this attempt in. */
export function botLink(a: Attempt): string {
  return `https://t.me/${encodeURIComponent(a.botUsername)}?start=${encodeURIComponent('webauth_' + a.token)}`;
}

function mergeTokenOf(v: unknown): string | null {
  return text(obj(v).merge_token);
}

const stopped = (s: TgState, patch: Partial<TgState>): TgState => ({ ...s, polling: false, ...patch });

/** One step: the new state and what the sheet must do. Events that do not fit the state are dropped. */
export function tgStep(mode: SheetMode, s: TgState, e: TgEvent): { state: TgState; effect: TgEffect } {
  const same = { state: s, effect: null };
  switch (e.type) {
    case 'request':
      return { state: initialTg, effect: null };
    case 'attempt': {
      if (s.phase !== 'preparing') return same;
      const attempt = parseAttempt(e.body);
      if (!attempt) return { state: { ...s, phase: 'failed', errorKey: 'app.auth.errors.startFailed' }, effect: null };
      return { state: { phase: 'waiting', attempt, polling: false, errorKey: null }, effect: null };
    }
    case 'requestFailed':
      if (s.phase !== 'preparing') return same;
      return {
        state: {
          ...s,
          phase: 'failed',
          errorKey: e.status === 503 ? 'app.auth.errors.telegramUnavailable' : 'app.auth.errors.startFailed',
        },
        effect: null,
      };
    case 'pollStart':
      if (s.phase !== 'waiting' || s.polling) return same;
      return { state: { ...s, polling: true }, effect: null };
    case 'expire':
      if (s.phase !== 'waiting') return same;
      return { state: stopped(s, { phase: 'expired', attempt: null, errorKey: 'app.auth.errors.codeExpired' }), effect: null };
    case 'pollAnswer': {
      if (s.phase !== 'waiting' || !s.polling) return same;
      const body = obj(e.body);
      const keepPolling = { state: stopped(s, {}), effect: null };
      if (e.status === 410) {
        return { state: stopped(s, { phase: 'expired', attempt: null, errorKey: 'app.auth.errors.codeExpired' }), effect: null };
      }
      if (e.status === 409) {
        const token = mergeTokenOf(body.detail);
        return token ? { state: stopped(s, { phase: 'done' }), effect: { kind: 'merge', token } } : keepPolling;
      }
      if (e.status !== 200) return keepPolling;
      if (mode === 'link') {
        const token = mergeTokenOf(body);
        return { state: stopped(s, { phase: 'done' }), effect: token ? { kind: 'merge', token } : { kind: 'finishLink' } };
      }
      const access = text(body.access_token);
      const refresh = text(body.refresh_token);
      if (!access || !refresh) return keepPolling;
      return { state: stopped(s, { phase: 'done' }), effect: { kind: 'signIn', tokens: { access, refresh, user: body.user } } };
    }
  }
}
