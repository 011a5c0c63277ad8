// Money and date display shared by the account pages. Amounts arrive in kopeks; a USD
// wallet with a rate shows cents (prices round up, balances and earnings down).
export interface Wallet {
  currency?: string;
  rate?: number | null;
}

export type MoneyKind = 'price' | 'balance';

/** A locale for Intl that always writes Latin digits; unknown codes fall back to Russian. */
export function numberLocale(lang: string | undefined): string {
  const base = (lang || 'ru').split(/[-_]/)[0]!.toLowerCase();
  const code = base === 'ua' ? 'uk' : base;
  try {
    return new Intl.NumberFormat(code).resolvedOptions().locale ? code + '-u-nu-latn' : 'ru-u-nu-latn';
  } catch {
    return 'ru-u-nu-latn';
  }
}

export function isUsd(wallet: Wallet | null | undefined): boolean {
  return wallet?.currency === 'USD' && typeof wallet.rate === 'number' && wallet.rate > 0;
}

/** Kopeks in the wallet's minor unit (kopeks or cents). */
export function toMinor(kopeks: number, wallet: Wallet | null | undefined, kind: MoneyKind = 'balance'): number {
  if (!isUsd(wallet)) return kopeks;
  const cents = kopeks / wallet!.rate!;
  // Guard against 1e-12 noise turning an exact division into one cent more or less.
  const r = Math.round(cents);
  if (Math.abs(cents - r) < 1e-9) return r;
  return kind === 'price' ? Math.ceil(cents) : Math.floor(cents);
}

export function currencySign(wallet: Wallet | null | undefined): string {
  return isUsd(wallet) ? '$' : '₽';
}

/** A minor-unit amount of the wallet's currency as text. */
export function formatMinor(minor: number, wallet: Wallet | null | undefined, lang?: string): string {
  const loc = numberLocale(lang);
  if (isUsd(wallet)) {
    const n = new Intl.NumberFormat(loc, { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(Math.abs(minor) / 100);
    return (minor < 0 ? '-' : '') + '$' + n;
  }
  const whole = minor % 100 === 0;
  const n = new Intl.NumberFormat(loc, {
    minimumFractionDigits: whole ? 0 : 2,
    maximumFractionDigits: whole ? 0 : 2,
  }).format(minor / 100);
  return n + '\u00a0₽';
}

export function formatMoney(kopeks: number, wallet: Wallet | null | undefined, lang?: string, kind: MoneyKind = 'balance'): string {
  return formatMinor(toMinor(kopeks, wallet, kind), wallet, lang);
}

/** Kopeks as roubles with two decimals, the way the sign-in sheet and merge screen show them. */
export function formatRub2(kopeks: number): string {
  return (kopeks / 100).toFixed(2) + ' ₽';
}

/** Day and long month in the UI language, the year only when it is not this year. */
export function formatDate(value: string | number | Date | null | undefined, lang?: string, now: Date = new Date()): string {
  if (value === null || value === undefined || value === '') return '';
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  const opts: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'long' };
  if (d.getFullYear() !== now.getFullYear()) opts.year = 'numeric';
  return new Intl.DateTimeFormat(dateLocale(lang), opts).format(d);
}

// The service's dates are Gregorian; a language whose default calendar differs keeps its
// own month names of the Gregorian calendar.
function dateLocale(lang: string | undefined): string {
  return numberLocale(lang).replace('-u-nu-latn', '-u-ca-gregory-nu-latn');
}

/** Short month name (chart labels). */
export function formatMonth(d: Date, lang?: string): string {
  return new Intl.DateTimeFormat(dateLocale(lang), { month: 'short' }).format(d);
}

/** Gigabytes: whole numbers plain, fractions with one decimal below 100 and none from 100 up. */
export function gbValue(gb: number, lang?: string): string {
  const digits = Number.isInteger(gb) || gb >= 100 ? 0 : 1;
  return new Intl.NumberFormat(numberLocale(lang), { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(gb);
}

/**
 * The top-up field: everything but digits, "." and "," is dropped; blanks removed, "," read
 * as "."; hundredths, rounded; negative or not numeric is none.
 */
export function cleanAmountInput(text: string): string {
  return text.replace(/[^0-9.,]/g, '');
}

export function parseAmountMinor(text: string): number | null {
  const s = text.replace(/\s+/g, '').replace(/,/g, '.');
  if (s === '' || !/^\d*\.?\d*$/.test(s) || s === '.') return null;
  const n = Number(s);
  if (!Number.isFinite(n) || n < 0) return null;
  return Math.round(n * 100);
}
