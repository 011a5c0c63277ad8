// A guest device account that nobody has set a language for takes the browser's language,
// once per user, while it has no money on it.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import { AccountApi } from '../api/client';
import { useAuthStore, type User } from '../auth/authStore';
import { local } from '../lib/storage';
import { browserLanguage, normalizeLanguage, type Language } from './languages';
import { useLanguages } from './useLanguages';

export interface Wallet {
  currency?: string;
  rate?: number;
  balance_kopeks?: number;
  reserve_minor?: number;
}

export function guestLanguageToSend(
  user: User | null,
  chosen: boolean,
  browser: string,
  available: readonly Language[],
  wallet: Wallet | undefined,
): string | null {
  if (!user || user.auth_type !== 'device' || user.telegram_id || user.email) return null;
  if (chosen || !browser || !available.some((l) => l.code === browser)) return null;
  if (browser === normalizeLanguage(user.language ?? '')) return null;
  if (!wallet || wallet.balance_kopeks !== 0 || wallet.reserve_minor !== 0) return null;
  return browser;
}

const sentFor = new Set<number>();

export const useWallet = (enabled: boolean) =>
  useQuery({ queryKey: ['wallet'], queryFn: () => AccountApi.get<Wallet>('/cabinet/wallet'), staleTime: 60_000, enabled });

export function useGuestLanguage(): void {
  const client = useQueryClient();
  const { user, isAuthenticated } = useAuthStore();
  const { languages } = useLanguages();
  const wallet = useWallet(isAuthenticated);
  useEffect(() => {
    if (!user || sentFor.has(user.id)) return;
    const lang = guestLanguageToSend(
      user,
      local.get('cabinet_language_chosen') === '1',
      browserLanguage(),
      languages,
      wallet.data,
    );
    if (!lang) return;
    sentFor.add(user.id);
    AccountApi.patch('/cabinet/info/user/language', { language: lang })
      .then((r) => {
        client.setQueryData(['user-language'], r);
        return client.invalidateQueries();
      })
      .catch(() => undefined);
  }, [user, languages, wallet.data, client]);
}
