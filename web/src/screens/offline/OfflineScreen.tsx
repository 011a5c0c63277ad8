// Shown by the sign-in gate when the device cannot be signed in: offline, or refused by the service.
import { useTranslation } from 'react-i18next';
import { TitleBar } from '../../shell/TitleBar';
import { IconWifiOff, IconShield } from '../../ui/icons';
import { Logo } from '../../ui/Logo';

export function OfflineScreen({ refused, online, onRetry }: { refused: boolean; online: boolean; onRetry: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="orv-gate-screen">
      <TitleBar />
      <div className="orv-gate-body">
        <Logo size={56} />
        <div className={'orv-gate-icon' + (refused ? ' is-refused' : '')}>{refused ? <IconShield /> : <IconWifiOff />}</div>
        <h1>{t(refused ? 'app.offline.refusedTitle' : 'app.offline.title')}</h1>
        <p>{t(refused ? 'app.offline.refusedText' : online ? 'app.offline.serviceText' : 'app.offline.text')}</p>
        <button type="button" className="orv-button is-primary" onClick={onRetry}>
          {t('app.offline.retry')}
        </button>
      </div>
    </div>
  );
}
