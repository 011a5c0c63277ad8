// The VPN view record every screen reads. The VPN controller fills it; until it is
// mounted the view is "off".
import { create } from 'zustand';

export type View = 'off' | 'connecting' | 'reconnecting' | 'switching' | 'disconnecting' | 'on' | 'paused' | 'error';

export interface VpnViewState {
  view: View;
  /** The VPN switch (the main button and the tray's toggle). */
  toggle: () => void;
}

export const useVpnView = create<VpnViewState>(() => ({
  view: 'off',
  toggle: () => undefined,
}));

export type DotTone = 'off' | 'wait' | 'on' | 'warn' | 'danger';

export function dotTone(view: View): DotTone {
  switch (view) {
    case 'connecting':
    case 'reconnecting':
    case 'switching':
    case 'disconnecting':
      return 'wait';
    case 'on':
      return 'on';
    case 'paused':
      return 'warn';
    case 'error':
      return 'danger';
    default:
      return 'off';
  }
}
