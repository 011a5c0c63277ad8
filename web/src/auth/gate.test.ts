import { describe, expect, it } from 'vitest';
import { afterDeviceSignIn, gateScreen, shouldDropOptimistic, shouldStartDeviceSignIn, type GateInputs } from './gate';

const base: GateInputs = { state: 'idle', optimistic: false, isLoading: false, isAuthenticated: false };

describe('sign-in gate', () => {
  it.each<[string, Partial<GateInputs>, boolean]>([
    ['nobody signed in after loading', {}, true],
    ['still loading', { isLoading: true }, false],
    ['signed in', { isAuthenticated: true }, false],
    ['optimistic start', { optimistic: true }, false],
    ['already starting', { state: 'starting' }, false],
    ['offline screen shown', { state: 'offline' }, false],
  ])('device sign-in starts: %s', (_, g, want) => {
    expect(shouldStartDeviceSignIn({ ...base, ...g })).toBe(want);
  });

  it.each<[string, Partial<GateInputs>, ReturnType<typeof gateScreen>]>([
    ['a merge pending', { mergeToken: 'm', isAuthenticated: true }, 'merge'],
    ['signed in', { isAuthenticated: true, state: 'linked' }, 'shell'],
    ['optimistic', { optimistic: true, isLoading: true }, 'shell'],
    ['linked', { state: 'linked' }, 'linked'],
    ['needs login', { state: 'needs-login' }, 'refused'],
    ['offline', { state: 'offline' }, 'offline'],
    ['starting', { state: 'starting' }, 'spinner'],
    ['first load', { isLoading: true }, 'spinner'],
  ])('shows: %s', (_, g, want) => {
    expect(gateScreen({ ...base, ...g })).toBe(want);
  });

  it.each([
    ['ok', 'idle'],
    ['linked', 'linked'],
    ['needs-login', 'needs-login'],
  ] as const)('device sign-in %s gives %s', (r, want) => expect(afterDeviceSignIn(r)).toBe(want));

  it('an exception in device sign-in gives the offline state', () => {
    expect(afterDeviceSignIn(new Error('device session failed: 500'))).toBe('offline');
  });

  it('drops an optimistic start only when the service is reachable and refused', () => {
    const g = { ...base, optimistic: true, online: true, refreshTransportFailure: false };
    expect(shouldDropOptimistic(g)).toBe(true);
    expect(shouldDropOptimistic({ ...g, online: false })).toBe(false);
    expect(shouldDropOptimistic({ ...g, refreshTransportFailure: true })).toBe(false);
    expect(shouldDropOptimistic({ ...g, isLoading: true })).toBe(false);
    expect(shouldDropOptimistic({ ...g, isAuthenticated: true })).toBe(false);
  });
});
