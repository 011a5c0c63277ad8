// The VPN view record every screen reads; the VPN controller fills it.
import { create } from 'zustand';
import type { Pick as ServerPick, Snapshot } from './controller';

export type View = 'off' | 'connecting' | 'reconnecting' | 'switching' | 'disconnecting' | 'on' | 'paused' | 'error';

export interface VpnViewState extends Snapshot {
  /** The VPN switch (the main button and the tray's toggle). */
  toggle: () => void;
  pause: () => void;
  stop: () => void;
  clearHealth: () => void;
  /** A server chosen in the list: {auto, index, name}; {connect: true} also connects when down. */
  choose: (pick: ServerPick, options?: { connect?: boolean }) => void;
  /** The server list changed the pick by itself; the next connect uses it. */
  adoptPick: (pick: ServerPick) => void;
  /** A passing notice (a translation key), shown as a toast. */
  notice: string | null;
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
  healthReason: null,
  healthTrouble: null,
  recovered: null,
  rescuing: false,
  toggle: noop,
  choose: noop,
  adoptPick: noop,
  notice: null,
  pause: noop,
  stop: noop,
  clearHealth: noop,
}));

export type DotTone = 'off' | 'wait' | 'on' | 'warn' | 'danger';

/** The tunnel is up on the own subscription but a health notice says nothing gets through. */
export function deadTunnel(s: Pick<Snapshot, 'view' | 'mode' | 'healthTrouble'>): boolean {
  return s.view === 'on' && s.mode !== 'backup' && s.healthTrouble !== null;
}

/** The VPN's tone as the rail and the status block show it: a dead tunnel is a warning. */
export function vpnTone(s: Pick<Snapshot, 'view' | 'mode' | 'healthTrouble'>): DotTone {
  return deadTunnel(s) ? 'warn' : dotTone(s.view);
}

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
