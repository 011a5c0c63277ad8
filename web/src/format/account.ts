// Account answers shared by several pages.
import { useQuery } from '@tanstack/react-query';
import { useTranslation } from 'react-i18next';
import { AccountApi } from '../api/client';
import { useAuthStore } from '../auth/authStore';
import { formatDate, formatMoney, type MoneyKind, type Wallet } from './money';

export function useWallet() {
  const signedIn = useAuthStore((s) => s.isAuthenticated);
  return useQuery({
    queryKey: ['wallet'],
    queryFn: () => AccountApi.get<Wallet>('/cabinet/wallet'),
    staleTime: 60_000,
    enabled: signedIn,
  });
}

/** Money and dates in the UI language and the wallet's currency. */
export function useFormats() {
  const { i18n } = useTranslation();
  const lang = i18n.language || 'ru';
  const wallet = useWallet().data;
  return {
    lang,
    wallet,
    money: (kopeks: number, kind: MoneyKind = 'balance') => formatMoney(kopeks, wallet, lang, kind),
    date: (v: string | null | undefined) => formatDate(v, lang),
  };
}

export interface Device {
  hwid: string;
  platform?: string | null;
  device_model?: string | null;
  local_name?: string | null;
  created_at?: string | null;
  first_seen_at?: string | null;
  last_seen_at?: string | null;
}

export interface DevicesAnswer {
  devices: Device[];
  device_limit: number;
  total?: number;
}

export const useDevices = () =>
  useQuery({
    queryKey: ['devices'],
    queryFn: () => AccountApi.get<DevicesAnswer>('/cabinet/subscription/devices'),
    staleTime: 15_000,
  });

/** The `detail` text of a failed request, when it has one. */
export function errorDetail(e: unknown): unknown {
  return (e as { response?: { data?: { detail?: unknown } } })?.response?.data?.detail;
}

export function errorStatus(e: unknown): number | undefined {
  return (e as { response?: { status?: number } })?.response?.status;
}
