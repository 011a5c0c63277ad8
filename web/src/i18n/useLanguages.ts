// The languages the account service offers, the automatic choice and `select`.
import { useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { AccountApi } from '../api/client';
import { useAuthStore } from '../auth/authStore';
import { local } from '../lib/storage';
import { browserLanguage, normalizeLanguage, SupportedLanguages, type Language } from './languages';
import { changeLanguage, currentLanguage } from './setup';

export interface LanguagesAnswer {
  languages?: { code?: unknown }[];
}

/** The table rows the service also lists, in table order. */
export function availableLanguages(answer: LanguagesAnswer | undefined): Language[] {
  const codes = new Set((answer?.languages ?? []).map((l) => normalizeLanguage(l?.code)).filter(Boolean));
  return SupportedLanguages.filter((l) => codes.has(l.code));
}

/** The language to switch to when the list arrives, or null to stay. */
export function automaticChoice(current: string, available: readonly Language[], chosen: boolean, browser: string): string | null {
  const codes = new Set(available.map((l) => l.code));
  if (current !== 'ru' && !codes.has(current)) return 'ru';
  if (chosen) return null;
  if (browser && codes.has(browser) && browser !== current) return browser;
  return null;
}

export async function selectLanguage(code: string, client: QueryClient): Promise<void> {
  const next = normalizeLanguage(code);
  if (!next || next === currentLanguage()) return;
  local.set('cabinet_language_chosen', '1');
  await changeLanguage(next);
  await client.cancelQueries({ queryKey: ['wallet'] });
  client.removeQueries({ queryKey: ['wallet'] });
  if (useAuthStore.getState().isAuthenticated) {
    try {
      const r = await AccountApi.patch('/cabinet/info/user/language', { language: next });
      client.setQueryData(['user-language'], r);
    } catch {
      // ignored
    }
  }
  await client.invalidateQueries();
}

export function useLanguages() {
  const { i18n } = useTranslation();
  const client = useQueryClient();
  const q = useQuery({
    queryKey: ['languages'],
    queryFn: () => AccountApi.get<LanguagesAnswer>('/cabinet/info/languages'),
    staleTime: 24 * 3600 * 1000,
    retry: 1,
  });
  const languages = availableLanguages(q.data);
  const listed = q.data !== undefined;
  useEffect(() => {
    if (!listed) return;
    const next = automaticChoice(
      currentLanguage(),
      languages,
      local.get('cabinet_language_chosen') === '1',
      browserLanguage(),
    );
    if (next) void changeLanguage(next);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [listed, languages.map((l) => l.code).join(',')]);
  return {
    languages,
    currentCode: i18n.language,
    select: (code: string) => selectLanguage(code, client),
    enabled: languages.length > 1,
  };
}
