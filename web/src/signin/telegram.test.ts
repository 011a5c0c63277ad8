import { describe, expect, it } from 'vitest';
import { botLink, initialTg, parseAttempt, tgStep, type SheetMode, type TgEvent, type TgState } from './telegram';

const attempt = { token: 'tok', botUsername: 'orv_bot', miniappUrl: null, expiresIn: 300 };
const waiting: TgState = { phase: 'waiting', attempt, polling: false, errorKey: null };
const polling: TgState = { ...waiting, polling: true };
const tokens = { access_token: 'a', refresh_token: 'r', user: { id: 7 } };

type Row = [string, SheetMode, TgState, TgEvent, Partial<TgState>, unknown];

// name, mode, from, event, expected parts of the new state, expected effect
const rows: Row[] = [
  ['an answer with a token starts waiting', 'login', initialTg, { type: 'attempt', body: { token: 't', bot_username: 'b' } }, { phase: 'waiting', polling: false }, null],
  ['an answer without a token is a failed start', 'login', initialTg, { type: 'attempt', body: {} }, { phase: 'failed', errorKey: 'app.auth.errors.startFailed' }, null],
  ['503 says Telegram is unavailable', 'link', initialTg, { type: 'requestFailed', status: 503 }, { phase: 'failed', errorKey: 'app.auth.errors.telegramUnavailable' }, null],
  ['any other failure says the start failed', 'login', initialTg, { type: 'requestFailed', status: 500 }, { phase: 'failed', errorKey: 'app.auth.errors.startFailed' }, null],
  ['a network failure says the start failed', 'login', initialTg, { type: 'requestFailed' }, { errorKey: 'app.auth.errors.startFailed' }, null],
  ['a poll starts while waiting', 'login', waiting, { type: 'pollStart' }, { polling: true }, null],
  ['no second poll while one runs', 'login', polling, { type: 'pollStart' }, { polling: true }, null],
  ['login 200 with both tokens signs in', 'login', polling, { type: 'pollAnswer', status: 200, body: tokens }, { phase: 'done', polling: false }, { kind: 'signIn', tokens: { access: 'a', refresh: 'r', user: { id: 7 } } }],
  ['login 200 without tokens keeps polling', 'login', polling, { type: 'pollAnswer', status: 200, body: { status: 'pending' } }, { phase: 'waiting', polling: false }, null],
  ['login 200 with one token keeps polling', 'login', polling, { type: 'pollAnswer', status: 200, body: { access_token: 'a' } }, { phase: 'waiting' }, null],
  ['409 with a merge token starts the merge', 'login', polling, { type: 'pollAnswer', status: 409, body: { detail: { merge_token: 'm1' } } }, { phase: 'done' }, { kind: 'merge', token: 'm1' }],
  ['409 without a merge token keeps polling', 'login', polling, { type: 'pollAnswer', status: 409, body: { detail: 'conflict' } }, { phase: 'waiting', polling: false }, null],
  ['410 expires the attempt', 'login', polling, { type: 'pollAnswer', status: 410, body: {} }, { phase: 'expired', attempt: null, errorKey: 'app.auth.errors.codeExpired' }, null],
  ['410 in link mode expires too', 'link', polling, { type: 'pollAnswer', status: 410, body: {} }, { phase: 'expired', errorKey: 'app.auth.errors.codeExpired' }, null],
  ['a 500 keeps polling', 'login', polling, { type: 'pollAnswer', status: 500, body: null }, { phase: 'waiting', polling: false }, null],
  ['a failed request keeps polling', 'link', polling, { type: 'pollAnswer', status: 0, body: null }, { phase: 'waiting', polling: false }, null],
  ['link 200 finishes the link', 'link', polling, { type: 'pollAnswer', status: 200, body: { success: true } }, { phase: 'done' }, { kind: 'finishLink' }],
  ['link 200 with a merge token starts the merge', 'link', polling, { type: 'pollAnswer', status: 200, body: { merge_token: 'm2' } }, { phase: 'done' }, { kind: 'merge', token: 'm2' }],
  ['link 202 keeps polling', 'link', polling, { type: 'pollAnswer', status: 202, body: {} }, { phase: 'waiting' }, null],
  ['the time-out expires a waiting attempt', 'login', waiting, { type: 'expire' }, { phase: 'expired', attempt: null, errorKey: 'app.auth.errors.codeExpired' }, null],
  ['the time-out during a poll expires it too', 'login', polling, { type: 'expire' }, { phase: 'expired', polling: false }, null],
  // events that do not fit the state are dropped
  ['the time-out after sign-in does nothing', 'login', { ...waiting, phase: 'done' }, { type: 'expire' }, { phase: 'done', errorKey: null }, null],
  ['a late poll answer after expiry is dropped', 'login', { ...initialTg, phase: 'expired', errorKey: 'app.auth.errors.codeExpired' }, { type: 'pollAnswer', status: 200, body: tokens }, { phase: 'expired' }, null],
  ['a poll answer without a running poll is dropped', 'login', waiting, { type: 'pollAnswer', status: 200, body: tokens }, { phase: 'waiting' }, null],
  ['a late attempt answer while waiting is dropped', 'login', waiting, { type: 'attempt', body: { token: 'other' } }, { attempt }, null],
  ['a late start failure while waiting is dropped', 'login', waiting, { type: 'requestFailed', status: 503 }, { phase: 'waiting', errorKey: null }, null],
  ['no poll starts before the attempt', 'login', initialTg, { type: 'pollStart' }, { phase: 'preparing', polling: false }, null],
  ['no poll starts after expiry', 'login', { ...initialTg, phase: 'expired' }, { type: 'pollStart' }, { polling: false }, null],
  ['a new request starts afresh from expiry', 'login', { ...initialTg, phase: 'expired', errorKey: 'app.auth.errors.codeExpired' }, { type: 'request' }, { phase: 'preparing', errorKey: null, attempt: null }, null],
];

describe('the Telegram attempt', () => {
  it.each(rows)('%s', (_name, mode, from, event, want, effect) => {
    const r = tgStep(mode, from, event);
    expect(r.state).toMatchObject(want);
    expect(r.effect).toEqual(effect);
  });

  it('a poll answered 200 without tokens keeps polling until the time-out expires it', () => {
    let s = tgStep('login', initialTg, { type: 'attempt', body: { token: 't', expires_in: 10 } }).state;
    for (let i = 0; i < 4; i++) {
      s = tgStep('login', s, { type: 'pollStart' }).state;
      s = tgStep('login', s, { type: 'pollAnswer', status: 200, body: {} }).state;
      expect(s.phase).toBe('waiting');
    }
    s = tgStep('login', s, { type: 'expire' }).state;
    expect(s).toMatchObject({ phase: 'expired', errorKey: 'app.auth.errors.codeExpired' });
  });
});

describe('the attempt answer', () => {
  it.each([
    [{ token: 't', bot_username: 'b', expires_in: 120 }, { token: 't', botUsername: 'b', miniappUrl: null, expiresIn: 120 }],
    [{ token: 't', bot_username: 'b' }, { expiresIn: 300 }],
    [{ token: 't', expires_in: 0 }, { expiresIn: 300 }],
    [{ token: 't', expires_in: 'soon' }, { expiresIn: 300 }],
    [{ token: 't', miniapp_url: 'https://t.me/b/app?startapp=x' }, { miniappUrl: 'https://t.me/b/app?startapp=x' }],
  ])('%j', (body, want) => expect(parseAttempt(body)).toMatchObject(want));

  it.each([[null], [{}], [{ token: '' }], [{ token: 5 }]])('no attempt from %j', (body) => expect(parseAttempt(body)).toBeNull());

  it('the bot link carries webauth_ and the token in "start"', () => {
    const u = new URL(botLink({ token: 'a b&c', botUsername: 'orv_bot', miniappUrl: null, expiresIn: 1 }));
    expect(u.host + u.pathname).toBe('t.me/orv_bot');
    expect(u.searchParams.get('start')).toBe('webauth_a b&c');
  });
});
