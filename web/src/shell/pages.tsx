// The frame's page slots. Each screen lives in its own folder under src/screens/ and is
// plugged in here; lazy pages load their chunk on first show.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import type { PageId } from './nav';

type Page = ComponentType | LazyExoticComponent<ComponentType>;

export const pages: Record<PageId, Page> = {
  connect: lazy(() => import('../screens/vpn/VpnPage')),
  subscription: lazy(() => import('../screens/subscription/SubscriptionPage')),
  balance: lazy(() => import('../screens/balance/BalancePage')),
  referral: lazy(() => import('../screens/friends/FriendsPage')),
  profile: lazy(() => import('../screens/profile/ProfilePage')),
};

export const DevicesPage: Page = lazy(() => import('../screens/devices/DevicesPage'));
export const SettingsOverlay: Page = lazy(() => import('../screens/settings/SettingsOverlay'));
