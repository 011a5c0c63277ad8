// The desktop frame: title bar, side rail and the current page, with the devices page,
// the settings overlay and the language sheet over it.
import { Suspense, useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { useConnectionLink, useSubscription } from '../api/account';
import { useOnline } from '../api/reachability';
import { BrandingSync } from '../theme/BrandingSync';
import { useGuestLanguage } from '../i18n/guestLanguage';
import { LanguageSheet } from '../i18n/LanguageSheet';
import { registerBackHandler } from '../platform/back';
import { listenDesktop } from '../platform/bridge';
import { Spinner } from '../ui/Spinner';
import { useVpnView } from '../vpn/vpnView';
import { VpnController } from '../vpn/VpnController';
import { followLanguageForLabels, sendTrayLabels } from './labels';
import { useNav } from './nav';
import { DevicesPage, pages, SettingsOverlay } from './pages';
import { SideRail } from './SideRail';
import { TitleBar } from './TitleBar';
import { listenForUpdates } from './updateItem';

export function DesktopFrame() {
  const { t } = useTranslation();
  const nav = useNav();
  const online = useOnline();
  // The VPN screen connects with the account's subscription link; both answers are kept
  // fresh for the whole life of the frame.
  useSubscription();
  useConnectionLink();
  useGuestLanguage();

  useEffect(() => {
    sendTrayLabels();
    const stopLabels = followLanguageForLabels('tray');
    const stopUpdates = listenForUpdates();
    const stopTray = listenDesktop('Desktop', 'trayToggle', () => useVpnView.getState().toggle());
    const stopBack = registerBackHandler(() => useNav.getState().back());
    return () => {
      stopLabels();
      stopUpdates();
      stopTray();
      stopBack();
    };
  }, []);

  const Page = pages[nav.page];
  return (
    <div className="orv-frame">
      <VpnController />
      <BrandingSync />
      <SideRail />
      <div className="orv-main">
        <TitleBar />
        {!online && nav.page !== 'connect' && (
          <div className="orv-banner" role="status">
            {t('app.shell.offlineBanner')}
          </div>
        )}
        <main className="orv-page" data-page={nav.devices ? 'devices' : nav.page}>
          <Suspense fallback={<Spinner />}>{nav.devices ? <DevicesPage /> : <Page />}</Suspense>
        </main>
        {nav.settings && (
          <Suspense fallback={null}>
            <SettingsOverlay />
          </Suspense>
        )}
      </div>
      {nav.languages && <LanguageSheet onClose={() => nav.openLanguages(false)} />}
    </div>
  );
}
