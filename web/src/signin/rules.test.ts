import { describe, expect, it } from 'vitest';
import {
  deviceAccountLine,
  emailFormError,
  emailRequestError,
  emailValid,
  initialKeep,
  mergeDisplayName,
  mergePreview,
  methodName,
  methodNames,
  registrationLanguage,
  subscriptionLine,
  switchableAccounts,
  type MergeAccount,
} from './rules';

const t = (k: string, v?: Record<string, unknown>) => (v ? `${k}${JSON.stringify(v)}` : k);

describe('e-mail checks', () => {
  it.each([
    ['anna@example.com', true],
    ['  anna@example.com  ', true],
    ['a@b.co', true],
    ['anna@example', false],
    ['anna@.com', false],
    ['anna@example.', false],
    ['@example.com', false],
    ['an na@example.com', false],
    ['anna@@example.com', false],
    ['anna@ex@ample.com', false],
    ['', false],
  ])('%j valid: %s', (e, ok) => expect(emailValid(e)).toBe(ok));

  it.each([
    ['login', 'login', { email: 'x', password: '', repeat: '' }, 'app.auth.errors.emailInvalid'],
    ['login', 'login', { email: 'a@b.cd', password: '1', repeat: '' }, null],
    ['login', 'register', { email: 'a@b.cd', password: 'longenough', repeat: 'longenougH' }, 'app.auth.errors.passwordsMismatch'],
    ['login', 'register', { email: 'a@b.cd', password: 'short', repeat: 'short' }, 'app.auth.errors.passwordShort'],
    ['login', 'register', { email: 'a@b.cd', password: '12345678', repeat: '12345678' }, null],
    // link mode sends a short password and ignores the repeat
    ['link', 'login', { email: 'a@b.cd', password: '12345', repeat: 'other' }, null],
    ['link', 'register', { email: 'a@b.cd', password: '12345', repeat: '' }, null],
    ['link', 'login', { email: 'nope', password: '12345', repeat: '' }, 'app.auth.errors.emailInvalid'],
  ] as const)('%s/%s %j -> %s', (mode, tab, f, want) => expect(emailFormError(mode, tab, f)).toBe(want));

  it.each([
    [400, 'Email already registered', { key: 'app.auth.errors.emailTaken' }],
    [400, 'Bad request body', { text: 'Bad request body' }],
    [401, 'Invalid email or password', { key: 'app.auth.errors.badCredentials' }],
    [403, 'Please verify your email first', { key: 'app.auth.errors.emailNotVerified' }],
    [403, 'Forbidden', { key: 'app.auth.errors.badCredentials' }],
    [500, undefined, { key: 'app.auth.errors.loginFailed' }],
    [undefined, undefined, { key: 'app.auth.errors.loginFailed' }],
    [422, [{ msg: 'field required' }], { key: 'app.auth.errors.loginFailed' }],
    [429, 'Too many attempts', { text: 'Too many attempts' }],
  ])('%s %j -> %j', (status, detail, want) => expect(emailRequestError(status, detail)).toEqual(want));

  it.each([
    ['en-US', 'en'],
    ['pt_BR', 'pt'],
    ['RU', 'ru'],
    ['', 'ru'],
    [undefined, 'ru'],
  ])('language of %j is %s', (l, want) => expect(registrationLanguage(l)).toBe(want));
});

describe('device accounts', () => {
  const a = (id: number, guest: boolean, current: boolean, sub = false, kopeks = 0) => ({
    user_id: id,
    title: 'Гость ' + id,
    is_guest: guest,
    is_current: current,
    has_subscription: sub,
    balance_kopeks: kopeks,
  });
  it('only the other guest accounts are offered', () => {
    expect(switchableAccounts({ accounts: [a(1, true, true), a(2, true, false), a(3, false, false)] }).map((x) => x.user_id)).toEqual([2]);
  });
  it.each([[{ accounts: [a(1, true, true)] }], [{}], [null], [{ accounts: 'x' }]])('nothing from %j', (answer) =>
    expect(switchableAccounts(answer)).toEqual([]),
  );
  it.each([
    [a(2, true, false, true, 0), 'app.auth.deviceHasSubscription'],
    [a(2, true, false, false, 12345), 'app.auth.deviceNoSubscription, 123.45 ₽'],
    [a(2, true, false, true, 5), 'app.auth.deviceHasSubscription, 0.05 ₽'],
  ])('line of %j', (acct, want) => expect(deviceAccountLine(acct, t)).toBe(want));
});

describe('merge', () => {
  const acc = (id: number, sub: MergeAccount['subscription'], f: Partial<MergeAccount> = {}): MergeAccount => ({
    id,
    balance_kopeks: 0,
    subscription: sub,
    ...f,
  });
  const paid = { is_trial: false, tariff_name: 'Стандарт', end_date: '2027-03-01T00:00:00Z', status: 'active' };
  const trial = { is_trial: true, tariff_name: 'Пробный', end_date: '2027-01-01T00:00:00Z', status: 'trial' };

  it.each([
    ['only the found one is paid', acc(1, null), acc(2, paid), 2],
    ['the found one is paid, the current one a trial', acc(1, trial), acc(2, paid), 2],
    ['both paid', acc(1, paid), acc(2, paid), 1],
    ['only the current one is paid', acc(1, paid), acc(2, null), 1],
    ['the found one is a trial', acc(1, null), acc(2, trial), 1],
    ['neither has one', acc(1, null), acc(2, null), 1],
  ])('%s keeps %s', (_n, p, s, want) => expect(initialKeep(p, s)).toBe(want));

  it.each([
    [acc(1, null, { username: 'anna', email: 'a@b.c' }), 'current', '@anna'],
    [acc(1, null, { email: 'a@b.c', first_name: 'Анна' }), 'current', 'a@b.c'],
    [acc(1, null, { first_name: 'Анна' }), 'found', 'Анна'],
    [acc(1, null), 'current', 'app.merge.noLogin'],
    [acc(42, null), 'found', '#42'],
  ] as const)('name of %j (%s)', (a, side, want) => expect(mergeDisplayName(a, side, t)).toBe(want));

  it.each([
    [null, 'app.merge.noSubscription'],
    [paid, 'app.merge.subscriptionUntil{"kind":"Стандарт","date":"D"}'],
    [{ ...paid, tariff_name: null }, 'app.merge.subscriptionUntil{"kind":"app.merge.paid","date":"D"}'],
    [trial, 'app.merge.subscriptionUntil{"kind":"app.merge.trial","date":"D"}'],
    [{ ...paid, end_date: null }, 'app.merge.subscriptionStatus{"kind":"Стандарт","status":"app.merge.status.active"}'],
    [{ ...paid, end_date: null, status: 'EXPIRED' }, 'app.merge.subscriptionStatus{"kind":"Стандарт","status":"app.merge.status.expired"}'],
    [{ ...paid, end_date: null, status: 'frozen' }, 'app.merge.subscriptionStatus{"kind":"Стандарт","status":"frozen"}'],
  ])('subscription %j', (s, want) => expect(subscriptionLine(s, t, () => 'D')).toBe(want));

  it.each([
    ['telegram', 'app.merge.auth.telegram'],
    ['email', 'app.merge.auth.email'],
    ['google', 'app.merge.auth.google'],
    ['yandex', 'app.merge.auth.yandex'],
    ['discord', 'app.merge.auth.discord'],
    ['vk', 'app.merge.auth.vk'],
    ['apple', 'app.merge.auth.apple'],
    // Never the service's raw id: a method the page does not know gets the general name.
    ['passkey', 'app.merge.auth.other'],
    ['device', 'app.merge.auth.other'],
    ['', 'app.merge.auth.other'],
    ['Telegram', 'app.merge.auth.other'],
  ])('method %j', (m, want) => expect(methodName(m, t)).toBe(want));

  it('lists each method name once', () => {
    expect(methodNames(['telegram', 'passkey', 'sms', 'telegram'], t)).toEqual(['app.merge.auth.telegram', 'app.merge.auth.other']);
    expect(methodNames(null, t)).toEqual([]);
  });

  it.each([[{ primary: acc(1, null) }], [{ secondary: acc(1, null) }], [null], [{ primary: null, secondary: acc(2, null) }]])(
    'no preview from %j',
    (answer) => expect(mergePreview(answer)).toBeNull(),
  );
});
