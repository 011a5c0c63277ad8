import { useTranslation } from 'react-i18next';

export function Spinner({ full = false }: { full?: boolean }) {
  const { t } = useTranslation();
  return (
    <div className={full ? 'orv-spinner-screen' : 'orv-spinner-box'} role="status" aria-live="polite">
      <span className="orv-spinner" aria-hidden />
      <span className="sr-only">{t('app.shell.loading')}</span>
    </div>
  );
}
