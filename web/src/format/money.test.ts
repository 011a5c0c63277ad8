import { describe, expect, it } from 'vitest';
import { cleanAmountInput, formatDate, formatMoney, gbValue, parseAmountMinor, toMinor } from './money';

const nb = (s: string) => s.replace(/[\u00a0\u202f]/g, ' ');
const usd = { currency: 'USD', rate: 95.5 };

describe('money', () => {
  it.each([
    [150000, undefined, 'ru', 'balance', '1 500 ₽'],
    [150050, undefined, 'ru', 'balance', '1 500,50 ₽'],
    [150050, undefined, 'en', 'balance', '1,500.50 ₽'],
    [0, { currency: 'RUB' }, 'en', 'balance', '0 ₽'],
    [99, undefined, 'ar', 'balance', '0.99 ₽'],
    [100, undefined, 'fa', 'balance', '1 ₽'],
    [50000, usd, 'en', 'price', '$5.24'],
    [50000, usd, 'en', 'balance', '$5.23'],
    [50000, usd, 'ru', 'balance', '$5,23'],
    [50000, { currency: 'USD' }, 'en', 'balance', '500 ₽'],
    [50000, { currency: 'USD', rate: 0 }, 'en', 'balance', '500 ₽'],
    [9550, usd, 'de', 'price', '$1,00'],
  ] as const)('%d kopeks in %j (%s, %s) is %s', (k, wallet, lang, kind, want) => {
    expect(nb(formatMoney(k, wallet, lang, kind))).toBe(want);
  });

  it('an exact rate division is not nudged by floating point', () => {
    expect(toMinor(9000, { currency: 'USD', rate: 90 }, 'price')).toBe(100);
    expect(toMinor(9000, { currency: 'USD', rate: 90 }, 'balance')).toBe(100);
  });

  it.each([
    ['1,5', 150],
    ['1.5', 150],
    ['1 000', 100000],
    ['0', 0],
    ['', null],
    ['.', null],
    ['1.2.3', null],
    ['2.005', 201],
  ] as const)('amount %j reads as %j', (text, want) => {
    expect(parseAmountMinor(text)).toBe(want);
  });

  it('the amount field keeps only digits and separators', () => {
    expect(cleanAmountInput('-1a2,5 ₽')).toBe('12,5');
  });

  it.each([
    [12, '12'],
    [12.44, '12.4'],
    [99.96, '100.0'],
    [150.4, '150'],
  ] as const)('%d GB shows %s', (gb, want) => expect(gbValue(gb, 'en')).toBe(want));
});

describe('dates', () => {
  const now = new Date('2026-12-16T12:00:00Z');
  it.each([
    ['2026-03-05T10:00:00Z', 'ru', '5 марта'],
    ['2026-03-05T10:00:00Z', 'en', 'March 5'],
    ['2027-01-02T10:00:00Z', 'en', 'January 2, 2027'],
    ['2025-11-20T10:00:00Z', 'ru', '20 ноября 2025 г.'],
    ['2026-03-05T10:00:00Z', 'ar', '5 مارس'],
    ['2026-03-05T10:00:00Z', 'fa', '5 مارس'],
    ['', 'en', ''],
    ['not a date', 'en', ''],
    [null, 'ru', ''],
  ] as const)('%j in %s is %j', (v, lang, want) => {
    const got = formatDate(v, lang, now);
    expect(got).toBe(want);
    expect(got).not.toMatch(/[\u0660-\u0669\u06f0-\u06f9]/);
  });
});
