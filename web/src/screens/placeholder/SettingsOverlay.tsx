import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { registerBackHandler } from '../../platform/back';
import { useNav } from '../../shell/nav';
import { IconClose } from '../../ui/icons';

export default function SettingsOverlay() {
  const { t } = useTranslation();
  const close = () => useNav.getState().openSettings(false);
  useEffect(
    () =>
      registerBackHandler(() => {
        close();
        return true;
      }),
    [],
  );
  return (
    <div className="orv-settings" role="dialog" aria-modal="true" aria-labelledby="orv-settings-title">
      <header className="orv-settings-head">
        <h1 id="orv-settings-title" className="orv-page-title">{t('app.desktop.navItems.settings')}</h1>
        <button type="button" className="orv-icon-button" aria-label={t('common.close')} onClick={close}>
          <IconClose />
        </button>
      </header>
    </div>
  );
}
