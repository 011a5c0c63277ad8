// Where the frame is: the current page and what is open over it.
import { create } from 'zustand';

export type PageId = 'connect' | 'subscription' | 'balance' | 'referral' | 'profile';
export type RailItem = PageId | 'devices';

interface NavState {
  page: PageId;
  devices: boolean;
  settings: boolean;
  languages: boolean;
  go(item: RailItem): void;
  openSettings(open?: boolean): void;
  openLanguages(open?: boolean): void;
  /** The frame's back action: back to the VPN page; false when already there. */
  back(): boolean;
}

export const useNav = create<NavState>((set, get) => ({
  page: 'connect',
  devices: false,
  settings: false,
  languages: false,
  go(item) {
    if (item === 'devices') set({ page: 'connect', devices: true, settings: false });
    else set({ page: item, devices: false, settings: false });
  },
  openSettings(open = true) {
    set({ settings: open });
  },
  openLanguages(open = true) {
    set({ languages: open });
  },
  back() {
    const s = get();
    if (s.page === 'connect' && !s.devices) return false;
    set({ page: 'connect', devices: false });
    return true;
  },
}));
