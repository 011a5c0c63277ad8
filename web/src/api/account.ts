// Named account queries shared by several screens.
import { useQuery } from '@tanstack/react-query';
import { getConnectionLink, getSubscription } from './client';

export const useConnectionLink = (enabled = true) =>
  useQuery({ queryKey: ['connection-link'], queryFn: getConnectionLink, staleTime: 60_000, enabled });

export const useSubscription = (enabled = true) =>
  useQuery({ queryKey: ['subscription'], queryFn: getSubscription, staleTime: 30_000, enabled });

// The account's subscription as the service's subscription reply carries it.
export interface Subscription {
  tariff_name?: string | null;
  is_active?: boolean;
  start_date?: string | null;
  end_date?: string | null;
  days_left?: number;
  traffic_limit_gb?: number;
  traffic_used_gb?: number;
  device_limit?: number;
  autopay_enabled?: boolean;
}
