// The bar shown while the running tunnel takes a change.
import { useEffect } from 'react';
import { useVpnView } from '../../vpn/vpnView';
import { useSettings } from '../../settings/settingsStore';
import { useT } from './parts';

/** How long the apply bar waits for the engine's notice at most. */
export const APPLY_BAR_MS = 8000;

export function ApplyBar() {
  const { t } = useT();
  const pending = useSettings((s) => s.pending);
  const pendingAt = useSettings((s) => s.pendingAt);
  const newest = useVpnView((s) => s.healthLog[0]);
  useEffect(() => {
    if (!pending) return;
    if (newest?.event === 'settings-applied' && newest.at >= pendingAt) {
      useSettings.getState().clearPending();
      return;
    }
    const left = Math.max(0, pendingAt + APPLY_BAR_MS - Date.now());
    const timer = setTimeout(() => useSettings.getState().clearPending(), left);
    return () => clearTimeout(timer);
  }, [pending, pendingAt, newest]);
  if (!pending) return null;
  return (
    <div className="orv-apply-bar" role="status">
      <span className="orv-apply-spin" aria-hidden />
      {t(pending === 'tun' ? 'app.settings.applying.tun' : 'app.settings.applying.core')}
    </div>
  );
}
