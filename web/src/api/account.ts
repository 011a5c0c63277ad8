// Named account queries shared by several screens.
import { useQuery } from '@tanstack/react-query';
import { getConnectionLink, getSubscription } from './client';

export const useConnectionLink = (enabled = true) =>
  useQuery({ queryKey: ['connection-link'], queryFn: getConnectionLink, staleTime: 60_000, enabled });

export const useSubscription = (enabled = true) =>
  useQuery({ queryKey: ['subscription'], queryFn: getSubscription, staleTime: 30_000, enabled });
