// Top-up and promo-code rules of the balance page.
import { isUsd, toMinor, type Wallet } from '../../format/money';

export interface PaymentMethod {
  id: string;
  name?: string;
  description?: string | null;
  is_available?: boolean;
  min_amount_kopeks?: number | null;
  max_amount_kopeks?: number | null;
  min_amount_minor?: number | null;
  max_amount_minor?: number | null;
  quick_amounts_minor?: number[] | null;
  options?: { id: string; name: string }[] | null;
}

export function methodRange(m: PaymentMethod, wallet: Wallet | undefined): { min: number; max: number } {
  const min = m.min_amount_minor ?? (m.min_amount_kopeks != null ? toMinor(m.min_amount_kopeks, wallet, 'price') : 0);
  const max = m.max_amount_minor ?? (m.max_amount_kopeks != null ? toMinor(m.max_amount_kopeks, wallet, 'balance') : Number.MAX_SAFE_INTEGER);
  return { min, max };
}

export function defaultAmount(m: PaymentMethod, wallet: Wallet | undefined): number {
  const { min, max } = methodRange(m, wallet);
  return Math.min(max, Math.max(min, isUsd(wallet) ? 500 : 50000));
}

export function quickAmounts(m: PaymentMethod, wallet: Wallet | undefined): number[] {
  if (isUsd(wallet)) return m.quick_amounts_minor ?? [];
  const { min, max } = methodRange(m, wallet);
  const out: number[] = [];
  for (const rub of [150, 300, 500, 1000, 2000]) {
    const v = Math.round((rub * 100) / 100) * 100;
    if (v >= min && v <= max && !out.includes(v)) out.push(v);
  }
  return out;
}

const isSbp = (o: { id: string; name: string }) => /sbp|сбп/i.test(o.id) || /sbp|сбп/i.test(o.name);

export function orderOptions(options: { id: string; name: string }[]): { id: string; name: string }[] {
  return [...options.filter(isSbp), ...options.filter((o) => !isSbp(o))];
}

/** The description without price ranges in roubles such as "(от 100 до 50000 ₽)". */
export function cleanDescription(text: string | null | undefined): string {
  return (text ?? '')
    .replace(/\(?\s*(от|from)?\s*\d[\d\s]*(₽|руб\.?)?\s*(до|to|-|–)\s*\d[\d\s]*\s*(₽|руб\.?)\s*\)?/gi, '')
    .replace(/\s{2,}/g, ' ')
    .replace(/[\s,]+$/, '')
    .trim();
}

/** The answer's `detail`: a text, or {loc, msg} items as "field: message; ...". */
export function detailText(detail: unknown): string | null {
  if (typeof detail === 'string' && detail.trim() !== '') return detail;
  if (Array.isArray(detail)) {
    const parts = detail
      .map((d: { loc?: unknown[]; msg?: string }) => {
        const loc = (d.loc ?? []).filter((p) => p !== 'body').join('.');
        return `${loc}: ${d.msg ?? ''}`;
      })
      .filter(Boolean);
    return parts.length ? parts.join('; ') : null;
  }
  return null;
}

export const PROMO_ERRORS = [
  'not_found',
  'expired',
  'inactive',
  'not_yet_valid',
  'used',
  'already_used_by_user',
  'active_discount_exists',
  'active_bonus_exists',
  'bonus_not_configured',
  'no_subscription_for_days',
  'subscription_not_found',
  'tariff_not_allowed',
  'not_first_purchase',
  'daily_limit',
  'trial_subscription_exists',
  'trial_provisioning_failed',
  'user_not_found',
] as const;

/** The translation key of a refused promo code, from an answer or a failure's detail. */
export function promoErrorKey(answer: { error?: unknown; message?: unknown } | null, detail?: unknown): string {
  let code: unknown = answer?.error ?? answer?.message;
  if (code === undefined || code === null) {
    if (typeof detail === 'string') code = detail;
    else if (detail && typeof detail === 'object') code = (detail as { code?: unknown }).code;
  }
  const c = typeof code === 'string' ? code : '';
  return 'balance.promocode.errors.' + ((PROMO_ERRORS as readonly string[]).includes(c) ? c : 'server_error');
}

const TX_TYPES = new Set(['deposit', 'subscription_payment', 'refund', 'referral_reward']);

/** What a history line says: the service's description, else a text for the operation's type. */
export function txLabel(x: { type?: string | null; description?: string | null }, t: (k: string) => string): string {
  const d = x.description?.trim();
  if (d) return d;
  return t('app.desktop.balance.txType.' + (x.type && TX_TYPES.has(x.type) ? x.type : 'other'));
}
