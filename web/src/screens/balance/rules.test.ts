import { describe, expect, it } from 'vitest';
import { txLabel, cleanDescription, defaultAmount, detailText, orderOptions, promoErrorKey, quickAmounts } from './rules';

const card = { id: 'card', min_amount_kopeks: 20000, max_amount_kopeks: 150000 };
const usd = { currency: 'USD', rate: 100 };

describe('top-up', () => {
  it('quick amounts stay within the method range, roubles or cents', () => {
    expect(quickAmounts(card, undefined)).toEqual([30000, 50000, 100000]);
    expect(quickAmounts({ ...card, quick_amounts_minor: [500, 1000] }, usd)).toEqual([500, 1000]);
  });
  it('the default amount is clamped to the range', () => {
    expect(defaultAmount(card, undefined)).toBe(50000);
    expect(defaultAmount({ id: 'x', min_amount_kopeks: 100000 }, undefined)).toBe(100000);
    expect(defaultAmount({ id: 'x', max_amount_kopeks: 30000 }, undefined)).toBe(30000);
    expect(defaultAmount({ id: 'x', min_amount_kopeks: 10000 }, usd)).toBe(500);
  });
  it('SBP options come first', () => {
    expect(orderOptions([{ id: 'card', name: 'Card' }, { id: 'x', name: 'СБП' }]).map((o) => o.id)).toEqual(['x', 'card']);
  });
  it('price ranges are removed from descriptions', () => {
    expect(cleanDescription('Visa, МИР (от 100 до 50000 ₽)')).toBe('Visa, МИР');
  });
  it('a validation detail lists fields without "body"', () => {
    expect(detailText([{ loc: ['body', 'amount'], msg: 'too small' }, { loc: ['query', 'x'], msg: 'bad' }])).toBe(
      'amount: too small; query.x: bad',
    );
  });
});

describe('promo-code errors', () => {
  it.each([
    [{ success: false, error: 'expired' }, undefined, 'expired'],
    [{ success: false, message: 'used' }, undefined, 'used'],
    [null, 'daily_limit', 'daily_limit'],
    [null, { code: 'already_used_by_user' }, 'already_used_by_user'],
    [{ success: false, error: 'brand_new' }, undefined, 'server_error'],
    [null, undefined, 'server_error'],
  ] as const)('%j / %j -> %s', (answer, detail, code) => {
    expect(promoErrorKey(answer, detail)).toBe('balance.promocode.errors.' + code);
  });
});

describe('history line', () => {
  const t = (k: string) => '<' + k + '>';
  it.each([
    [{ type: 'deposit', description: 'Пополнение картой' }, 'Пополнение картой'],
    [{ type: 'refund', description: '' }, '<app.desktop.balance.txType.refund>'],
    [{ type: 'refund', description: '   ' }, '<app.desktop.balance.txType.refund>'],
    [{ type: 'refund', description: null }, '<app.desktop.balance.txType.refund>'],
    [{ type: 'subscription_payment' }, '<app.desktop.balance.txType.subscription_payment>'],
    [{ type: 'something_new', description: '' }, '<app.desktop.balance.txType.other>'],
    [{ type: null, description: null }, '<app.desktop.balance.txType.other>'],
  ])('%j', (x, want) => expect(txLabel(x, t)).toBe(want));
});
