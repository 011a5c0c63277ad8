// The VPN view record every screen reads; the VPN controller fills it.
import { create } from 'zustand';
import type { Snapshot } from './controller';

export type View = 'off' | 'connecting' | 'reconnecting' | 'switching' | 'disconnecting' | 'on' | 'paused' | 'error';

export interface VpnViewState extends Snapshot {
  /** The VPN switch (the main button and the tray's toggle). */
  toggle: () => void;
  pause: () => void;
  stop: () => void;
  clearHealth: () => void;
}

const noop = () => undefined;

export const useVpnView = create<VpnViewState>(() => ({
  ready: false,
  view: 'off',
  native: 'disconnected',
  mode: 'main',
  error: null,
  activeIndex: -1,
  slow: false,
  autoAttempt: false,
  healthLog: [],
  numbers: { downBps: 0, upBps: 0, downTotal: 0, upTotal: 0, seconds: 0 },
  lastSession: null,
  history: [],
  toggle: noop,
  pause: noop,
  stop: noop,
  clearHealth: noop,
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
