// The other guest accounts this computer has been signed in as, one switch away.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { accountApi, SessionApi } from '../api/client';
import { getIdentity } from '../api/identity';
import { useAuthStore, type User } from '../auth/authStore';
import { deviceAccountLine, switchableAccounts, type DeviceAccount } from './rules';
import type { SheetError } from './SignInSheet';
import { Divider } from './SignInSheet';

export function DeviceAccountList({ setError, onSwitched }: { setError(e: SheetError): void; onSwitched(): void }) {
  const { t } = useTranslation();
  const [accounts, setAccounts] = useState<DeviceAccount[]>([]);
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    void (async () => {
      try {
        const id = await getIdentity();
        const r = await accountApi.post(
          '/cabinet/auth/device/accounts',
          { device_id: id.deviceId, device_secret: id.secret },
          { validateStatus: () => true },
        );
        if (alive.current && r.status === 200) setAccounts(switchableAccounts(r.data));
      } catch {
        // no list
      }
    })();
    return () => {
      alive.current = false;
    };
  }, []);

  if (accounts.length === 0) return null;

  const choose = async (a: DeviceAccount) => {
    setError(null);
    setBusy(true);
    try {
      const id = await getIdentity();
      const r = await SessionApi.post('/cabinet/auth/device/switch', {
        device_id: id.deviceId,
        device_secret: id.secret,
        user_id: a.user_id,
      });
      const body = (r.data ?? {}) as { access_token?: string; refresh_token?: string; user?: User };
      if (r.status === 200 && body.access_token && body.refresh_token) {
        const store = useAuthStore.getState();
        store.setTokens(body.access_token, body.refresh_token);
        if (body.user) store.setUser(body.user);
        else await store.refreshUser();
        onSwitched();
        return;
      }
      if (alive.current) setError({ key: r.status === 403 ? 'app.shell.deviceAccount.needsLogin' : 'app.shell.deviceAccount.switchFailed' });
    } catch {
      if (alive.current) setError({ key: 'app.shell.deviceAccount.switchFailed' });
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  return (
    <div className="orv-device-accounts" data-device-accounts>
      <Divider>{t('app.auth.deviceAccounts')}</Divider>
      {accounts.map((a) => (
        <button key={a.user_id} type="button" className="orv-device-account" disabled={busy} onClick={() => void choose(a)} data-user={a.user_id}>
          <span className="orv-avatar" aria-hidden>
            {(a.title || '#').trim().slice(0, 1).toUpperCase()}
          </span>
          <span className="orv-device-account-main">
            <strong>{a.title}</strong>
            <span className="orv-muted">{deviceAccountLine(a, t)}</span>
          </span>
        </button>
      ))}
    </div>
  );
}
