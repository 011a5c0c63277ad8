// The sign-in sheet's and merge screen's rules, apart from React.
import { formatRub2 } from '../format/money';

export type EmailTab = 'login' | 'register';

/** One at sign, text before it, a dot inside the text after it, no blanks. */
export function emailValid(raw: string): boolean {
  const e = raw.trim();
  if (e === '' || /\s/.test(e)) return false;
  const parts = e.split('@');
  if (parts.length !== 2) return false;
  const [local, domain] = parts as [string, string];
  if (local === '') return false;
  const dot = domain.indexOf('.');
  return dot > 0 && dot < domain.length - 1;
}

/** The local check before a submit: the error key, or null when the form may be sent. */
export function emailFormError(
  mode: 'login' | 'link',
  tab: EmailTab,
  f: { email: string; password: string; repeat: string },
): string | null {
  if (!emailValid(f.email)) return 'app.auth.errors.emailInvalid';
  if (mode === 'login' && tab === 'register') {
    if (f.password !== f.repeat) return 'app.auth.errors.passwordsMismatch';
    if (f.password.length < 8) return 'app.auth.errors.passwordShort';
  }
  return null;
}

/** The error line of a failed e-mail request: a translation key or the service's own text. */
export function emailRequestError(status: number | undefined, detail: unknown): { key: string } | { text: string } {
  const d = typeof detail === 'string' ? detail : '';
  if (status === 400 && d.toLowerCase().includes('already registered')) return { key: 'app.auth.errors.emailTaken' };
  if (status === 401 || status === 403) {
    return { key: d.toLowerCase().includes('verify') ? 'app.auth.errors.emailNotVerified' : 'app.auth.errors.badCredentials' };
  }
  return d ? { text: d } : { key: 'app.auth.errors.loginFailed' };
}

/** The language sent with a registration: the browser language's first subtag, or "ru". */
export function registrationLanguage(browserLanguage: string | undefined): string {
  const first = (browserLanguage ?? '').split(/[-_]/)[0]?.toLowerCase() ?? '';
  return first || 'ru';
}

export interface DeviceAccount {
  user_id: number;
  title: string;
  is_guest: boolean;
  is_current: boolean;
  has_subscription: boolean;
  balance_kopeks: number;
}

/** The other guest accounts of this device, the ones a switch can reach. */
export function switchableAccounts(answer: unknown): DeviceAccount[] {
  const list = (answer as { accounts?: unknown } | null)?.accounts;
  if (!Array.isArray(list)) return [];
  return (list as DeviceAccount[]).filter((a) => a && a.is_guest === true && a.is_current === false);
}

export function deviceAccountLine(a: DeviceAccount, t: (k: string) => string): string {
  const sub = t(a.has_subscription ? 'app.auth.deviceHasSubscription' : 'app.auth.deviceNoSubscription');
  return a.balance_kopeks > 0 ? `${sub}, ${formatRub2(a.balance_kopeks)}` : sub;
}

export interface MergeSubscription {
  is_trial: boolean;
  tariff_name?: string | null;
  end_date?: string | null;
  status?: string | null;
}

export interface MergeAccount {
  id: number;
  username?: string | null;
  email?: string | null;
  first_name?: string | null;
  balance_kopeks: number;
  auth_methods?: string[];
  subscription: MergeSubscription | null;
}

export function mergeDisplayName(a: MergeAccount, side: 'current' | 'found', t: (k: string) => string): string {
  if (a.username) return '@' + a.username;
  if (a.email) return a.email;
  if (a.first_name) return a.first_name;
  return side === 'current' ? t('app.merge.noLogin') : '#' + a.id;
}

const paid = (a: MergeAccount) => !!a.subscription && !a.subscription.is_trial;

/** The account whose subscription is kept unless the user picks the other. */
export function initialKeep(primary: MergeAccount, secondary: MergeAccount): number {
  return paid(secondary) && !paid(primary) ? secondary.id : primary.id;
}

export const hasAnySubscription = (p: MergeAccount, s: MergeAccount) => !!p.subscription || !!s.subscription;

const KNOWN_METHODS = new Set(['telegram', 'email', 'google', 'yandex', 'discord', 'vk', 'apple']);

/** A sign-in method's name in the user's language; one the page does not know gets a general name. */
export function methodName(key: string, t: (k: string) => string): string {
  return t('app.merge.auth.' + (KNOWN_METHODS.has(key) ? key : 'other'));
}

/** The names of an account's sign-in methods, each once. */
export function methodNames(keys: readonly string[] | null | undefined, t: (k: string) => string): string[] {
  return [...new Set((keys ?? []).map((k) => methodName(k, t)))];
}

export function subscriptionLine(
  s: MergeSubscription | null,
  t: (k: string, v?: Record<string, unknown>) => string,
  date: (v: string) => string,
): string {
  if (!s) return t('app.merge.noSubscription');
  const kind = s.is_trial ? t('app.merge.trial') : s.tariff_name || t('app.merge.paid');
  if (s.end_date) return t('app.merge.subscriptionUntil', { kind, date: date(s.end_date) });
  const status = s.status ?? '';
  // The service's status words the page knows are shown in the language; others as sent.
  const known = ['active', 'expired', 'disabled', 'limited'].includes(status.toLowerCase());
  return t('app.merge.subscriptionStatus', { kind, status: known ? t('app.merge.status.' + status.toLowerCase()) : status });
}

/** Both sides of a merge preview, or null when one is missing. */
export function mergePreview(answer: unknown): { primary: MergeAccount; secondary: MergeAccount } | null {
  const a = answer as { primary?: MergeAccount | null; secondary?: MergeAccount | null } | null;
  if (!a?.primary || !a.secondary) return null;
  return { primary: a.primary, secondary: a.secondary };
}
