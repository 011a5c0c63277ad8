// This device belongs to an account that must sign in the usual way.
import { useTranslation } from 'react-i18next';
import { TitleBar } from '../../shell/TitleBar';
import { Logo } from '../../ui/Logo';

export function LinkedScreen() {
  const { t } = useTranslation();
  return (
    <div className="orv-gate-screen" data-screen="linked">
      <TitleBar />
      <div className="orv-gate-body">
        <Logo size={56} />
        <h1>{t('app.auth.linkedTitle')}</h1>
        <p>{t('app.auth.linkedText')}</p>
      </div>
    </div>
  );
}
