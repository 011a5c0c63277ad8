// The update item's state: which version is offered and how its install is going.
import { create } from 'zustand';
import { desktopCall, listenDesktop } from '../platform/bridge';

export type UpdatePhase = 'none' | 'ready' | 'installing' | 'failed';

export interface UpdateState {
  phase: UpdatePhase;
  version: string;
  percent: number | null;
}

export function progressPercent(downloaded: unknown, total: unknown): number | null {
  const d = Number(downloaded);
  const t = Number(total);
  if (!Number.isFinite(d) || !Number.isFinite(t) || d === 0 || t === 0) return null;
  return Math.min(100, Math.round((d / t) * 100));
}

export function onUpdateAvailable(s: UpdateState, data: { version?: unknown } | null | undefined): UpdateState {
  const version = typeof data?.version === 'string' ? data.version : '';
  if (version === '' || s.phase === 'installing') return s;
  return { ...s, phase: 'ready', version };
}

export function onUpdateProgress(s: UpdateState, data: { downloaded?: unknown; total?: unknown } | null | undefined): UpdateState {
  if (s.phase !== 'installing') return s;
  return { ...s, percent: progressPercent(data?.downloaded, data?.total) };
}

interface Store extends UpdateState {
  install(): void;
}

export const useUpdate = create<Store>((set, get) => ({
  phase: 'none',
  version: '',
  percent: null,
  install() {
    const { phase } = get();
    if (phase !== 'ready' && phase !== 'failed') return;
    set({ phase: 'installing', percent: null });
    // An installed update restarts the program before it answers; an answer means there
    // was nothing to install after all, so the item goes away instead of spinning on.
    desktopCall('Desktop', 'installUpdate').then(
      () => set({ phase: 'none', version: '', percent: null }),
      () => set({ phase: 'failed' }),
    );
  },
}));

export function listenForUpdates(): () => void {
  const a = listenDesktop<{ version?: unknown }>('Desktop', 'updateAvailable', (d) =>
    useUpdate.setState((s) => onUpdateAvailable(s, d)),
  );
  const b = listenDesktop<{ downloaded?: unknown; total?: unknown }>('Desktop', 'updateProgress', (d) =>
    useUpdate.setState((s) => onUpdateProgress(s, d)),
  );
  return () => {
    a();
    b();
  };
}
