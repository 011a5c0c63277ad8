// The sign-in gate's rules, apart from React so they can be tested alone.
export type GateState = 'idle' | 'starting' | 'linked' | 'needs-login' | 'offline';

export interface GateInputs {
  state: GateState;
  optimistic: boolean;
  isLoading: boolean;
  isAuthenticated: boolean;
  mergeToken?: string | null;
}

export type GateScreen = 'merge' | 'shell' | 'linked' | 'refused' | 'offline' | 'spinner';

export function shouldStartDeviceSignIn(g: GateInputs): boolean {
  return !g.isLoading && !g.isAuthenticated && !g.optimistic && g.state === 'idle';
}

export function shouldDropOptimistic(
  g: GateInputs & { online: boolean; refreshTransportFailure: boolean },
): boolean {
  return g.optimistic && !g.isLoading && !g.isAuthenticated && g.online && !g.refreshTransportFailure;
}

export function gateScreen(g: GateInputs): GateScreen {
  if (g.mergeToken) return 'merge';
  if (g.isAuthenticated || g.optimistic) return 'shell';
  if (g.state === 'linked') return 'linked';
  if (g.state === 'needs-login') return 'refused';
  if (g.state === 'offline') return 'offline';
  return 'spinner';
}

/** The state a device sign-in ends in. */
export function afterDeviceSignIn(result: 'ok' | 'linked' | 'needs-login' | Error): GateState {
  if (result instanceof Error) return 'offline';
  return result === 'ok' ? 'idle' : result;
}
