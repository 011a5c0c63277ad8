// Shown by the sign-in gate when the device cannot be signed in: offline, or refused by the
// service. It can still bring a tunnel up with the last known own link or the backup VPN.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { local } from '../../lib/storage';
import { callPlugin } from '../../platform/plugins';
import { TitleBar } from '../../shell/TitleBar';
import { IconShield, IconWifiOff } from '../../ui/icons';
import { connectBackup, isBackupAvailable } from '../../vpn/backup';
import { connectRequest, isServiceDown, START_SERVICE_COMMAND } from '../../vpn/rules';

const DAY = 24 * 3600 * 1000;

/** The subscription link of the saved server list, when it was written within 180 days. */
export function cachedOwnLink(now = Date.now()): string | null {
  try {
    const c = JSON.parse(local.get('orv-servers') ?? 'null') as { url?: unknown; at?: unknown } | null;
    if (c && typeof c.url === 'string' && c.url && typeof c.at === 'number' && now - c.at <= 180 * DAY) return c.url;
  } catch {
    // no saved list
  }
  return null;
}

type Attempt = 'idle' | 'busy' | 'connected' | 'failed';

export function OfflineScreen({
  refused,
  online,
  onRetry,
  onSignIn,
}: {
  refused: boolean;
  online: boolean;
  onRetry: () => void;
  /** The refused form asks the user to sign in; this opens the sign-in sheet. */
  onSignIn?: () => void;
}) {
  const { t } = useTranslation();
  const [ownLink] = useState(cachedOwnLink);
  const [backupAvailable] = useState(isBackupAvailable);
  const [attempt, setAttempt] = useState<Attempt>('idle');
  const [ownFailed, setOwnFailed] = useState(false);
  // The engine itself is not running: no retry helps, the user has to start it.
  const [serviceDown, setServiceDown] = useState(false);
  const wasOnline = useRef(online);

  useEffect(() => {
    if (!refused && online && !wasOnline.current) onRetry();
    wasOnline.current = online;
  }, [online, refused, onRetry]);

  const after = (p: Promise<unknown>, own: boolean) => {
    setAttempt('busy');
    p.then(
      () => {
        setServiceDown(false);
        setAttempt('connected');
        setTimeout(onRetry, 1200);
      },
      (e: unknown) => {
        setAttempt('failed');
        setServiceDown(isServiceDown(e instanceof Error ? e.message : String((e as { message?: unknown })?.message ?? e)));
        if (own) setOwnFailed(true);
      },
    );
  };

  const showBackup = backupAvailable && (!ownLink || ownFailed);
  const buttons: { kind: 'signin' | 'own' | 'backup' | 'retry'; label: string; run: () => void }[] = [];
  if (refused && onSignIn) buttons.push({ kind: 'signin', label: 'app.offline.signIn', run: onSignIn });
  if (ownLink) {
    buttons.push({
      kind: 'own',
      label: 'app.offline.connect',
      run: () => after(callPlugin('Vpn', 'connect', connectRequest(ownLink, null)), true),
    });
  }
  if (showBackup) buttons.push({ kind: 'backup', label: 'app.offline.connectBackup', run: () => after(connectBackup(), false) });
  buttons.push({ kind: 'retry', label: 'app.offline.retry', run: onRetry });
  const busy = attempt === 'busy';
  const text = refused
    ? 'app.offline.refusedText'
    : ownLink
      ? 'app.offline.textWithSub'
      : backupAvailable
        ? 'app.offline.textWithBackup'
        : 'app.offline.text';

  return (
    <div className="orv-gate-screen" data-screen={refused ? 'refused' : 'offline'}>
      <TitleBar />
      <div className="orv-gate-body">
        <div className={'orv-gate-icon' + (refused ? ' is-refused' : '')}>{refused ? <IconShield /> : <IconWifiOff />}</div>
        <h1>{t(refused ? 'app.offline.refusedTitle' : 'app.offline.title')}</h1>
        <p>{t(text)}</p>
        {attempt === 'failed' && (
          <p className="orv-gate-alert" role="alert">
            {serviceDown
              ? t('app.vpn.error.serviceDown', { command: '\u2066' + START_SERVICE_COMMAND + '\u2069' })
              : t(ownFailed && !showBackup ? 'app.offline.ownFailed' : 'app.offline.failed')}
          </p>
        )}
        <div className="orv-gate-buttons">
          {buttons.map((b, i) => (
            <button
              key={b.kind}
              type="button"
              className={'orv-button' + (i === 0 ? ' is-primary' : '')}
              data-kind={b.kind}
              disabled={busy && (b.kind === 'own' || b.kind === 'backup')}
              onClick={b.run}
            >
              {busy && (b.kind === 'own' || b.kind === 'backup') ? t('app.offline.connecting') : t(b.label)}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
