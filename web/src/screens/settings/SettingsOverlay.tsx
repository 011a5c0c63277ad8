// The settings overlay: the root page and its sub-pages, each change sent at once, the
// apply bar while the running tunnel takes a change.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { registerBackHandler } from '../../platform/back';
import { useNav } from '../../shell/nav';
import { IconClose } from '../../ui/icons';
import { useSettings } from '../../settings/settingsStore';
import { AdvancedPage } from './AdvancedPage';
import { ApplyBar } from './ApplyBar';
import { DiagnosticsPage } from './DiagnosticsPage';
import { DnsPage } from './DnsPage';
import type { Route } from './parts';
import { useT } from './parts';
import { RootPage } from './RootPage';
import { RoutingPage } from './RoutingPage';
import { RulesPage } from './RulesPage';
import { ThemePage } from './ThemePage';
import './settings.css';

export { APPLY_BAR_MS } from './ApplyBar';
export { summaryLines } from './DiagnosticsPage';

export default function SettingsOverlay() {
  const { t } = useT();
  const [route, setRoute] = useState<Route>('root');
  const [confirm, setConfirm] = useState(false);
  const error = useSettings((s) => s.error);
  const errorKind = useSettings((s) => s.errorKind);
  const everLoaded = useSettings((s) => s.everLoaded);
  const state = useRef({ route, confirm });
  state.current = { route, confirm };
  const close = () => useNav.getState().openSettings(false);
  const back = () => {
    if (state.current.confirm) setConfirm(false);
    else if (state.current.route === 'root') close();
    else setRoute('root');
  };
  useEffect(() => {
    void useSettings.getState().load();
    return registerBackHandler(() => {
      back();
      return true;
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const pages: Record<Route, ReactNode> = {
    root: <RootPage go={setRoute} confirmReset={() => setConfirm(true)} />,
    routing: <RoutingPage go={setRoute} />,
    rules: <RulesPage />,
    dns: <DnsPage />,
    advanced: <AdvancedPage />,
    diagnostics: <DiagnosticsPage />,
    theme: <ThemePage />,
  };
  return (
    <div className="orv-settings" role="dialog" aria-modal="true" aria-labelledby="orv-settings-title" data-route={route}>
      <header className="orv-settings-head">
        {route !== 'root' && (
          <button type="button" className="orv-icon-button orv-set-back" aria-label={t('app.settings.back')} onClick={back} data-testid="settings-back">
            <span aria-hidden>‹</span>
          </button>
        )}
        <h1 id="orv-settings-title" className="orv-page-title">
          {t('app.settings.title.' + route)}
        </h1>
        {route === 'root' && (
          <button type="button" className="orv-icon-button" aria-label={t('app.settings.close')} onClick={close}>
            <IconClose />
          </button>
        )}
      </header>
      <ApplyBar />
      <div className="orv-set-body">
        {error !== null && errorKind === 'load' && (
          <p className="orv-set-error is-banner" role="alert">
            {t(everLoaded ? 'app.settings.loadErrorKept' : 'app.settings.loadError', { error })}
          </p>
        )}
        {pages[route]}
        {/* A change that did not go through is told at the bottom of the window, beside the
            control just used, wherever the page is scrolled; the page does not move. */}
        {error !== null && errorKind !== 'load' && (
          <p className="orv-set-error is-banner is-save" role="alert">
            {errorKind === 'tooLarge' ? t('app.settings.tooLarge') : t('app.settings.saveError', { error })}
          </p>
        )}
      </div>
      {confirm && (
        <div className="orv-set-confirm" data-orv-backdrop onClick={(e) => e.target === e.currentTarget && setConfirm(false)}>
          <div className="orv-set-dialog" role="alertdialog" aria-labelledby="orv-reset-title">
            <h2 id="orv-reset-title">{t('app.settings.reset.title')}</h2>
            <p>{t('app.settings.reset.text')}</p>
            <div className="orv-set-actions">
              <button type="button" className="orv-button" onClick={() => setConfirm(false)}>
                {t('app.settings.reset.cancel')}
              </button>
              <button
                type="button"
                className="orv-button is-danger"
                data-testid="reset-confirm"
                onClick={() => {
                  setConfirm(false);
                  void useSettings.getState().reset();
                }}
              >
                {t('app.settings.reset.confirm')}
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
