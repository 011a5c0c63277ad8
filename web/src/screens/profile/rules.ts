import type { TFunction } from 'i18next';
import type { User } from '../../auth/authStore';

export const PROVIDERS = ['telegram', 'google', 'apple', 'yandex', 'vk', 'discord', 'email'] as const;

export interface Provider {
  provider: string;
  linked: boolean;
  identifier?: string | null;
}

export interface SupportConfig {
  support_type?: string;
  support_url?: string | null;
  support_username?: string | null;
}

const NAMES: Record<string, string> = { telegram: 'Telegram', google: 'Google', apple: 'Apple', yandex: 'Yandex', vk: 'VK', discord: 'Discord' };

export function providerName(p: string, lang: string, t: TFunction): string {
  if (p === 'email') return t('app.desktop.profile.email');
  if (p === 'yandex' && ['ru', 'ky', 'tg'].includes(lang.split('-')[0]!)) return 'Яндекс';
  return NAMES[p] ?? p;
}

export function displayName(u: User | null): string | null {
  if (!u) return null;
  if (u.first_name) return u.first_name;
  if (u.username) return '@' + u.username;
  return null;
}

export function supportLink(c: SupportConfig): string | null {
  if (c.support_type === 'url' && c.support_url?.trim()) return c.support_url.trim();
  const name = c.support_username?.trim();
  if (name) return /^https?:\/\//i.test(name) ? name : 'https://t.me/' + name.replace(/^@/, '');
  return c.support_url?.trim() || null;
}
