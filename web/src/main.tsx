// The page's entry: the platform layer first, then theme, labels, identity, sign-in and
// the query cache; the first render waits for the translations and the boot script.
import './styles/fonts.css';
import './styles/app.css';
import { QueryClientProvider } from '@tanstack/react-query';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installDesktopPlatform } from './platform/install';
import { bootDesktop } from './platform/boot';
import { installCacheWriter, queryClient, restoreQueryCache } from './api/queryCache';
import { getIdentity } from './api/identity';
import { reachability } from './api/reachability';
import { installUserChangeReset, useAuthStore } from './auth/authStore';
import { installInviteListener } from './auth/invite';
import { SignInGate } from './auth/SignInGate';
import { installFreshnessOnReturn } from './api/freshness';
import { currentLanguage, setupTranslations } from './i18n/setup';
import { listenDesktop } from './platform/bridge';
import { followLanguageForLabels, sendVpnLabels } from './shell/labels';
import { DesktopFrame } from './shell/DesktopFrame';
import { applyBrandingColors } from './theme/branding';
import { startTheme } from './theme/themeStore';
import { refreshBackupLink, syncRescueAtStart } from './vpn/backup';

installDesktopPlatform();
const booted = bootDesktop().catch(() => undefined);
const translated = setupTranslations().catch(() => undefined);

startTheme();
applyBrandingColors();
installInviteListener();
void translated.then(() => {
  sendVpnLabels();
  followLanguageForLabels('vpn');
});
void syncRescueAtStart();
void refreshBackupLink();
void getIdentity().catch(() => undefined);
installUserChangeReset(queryClient);
void useAuthStore.getState().initialize();
reachability.start();
void translated.then(() => {
  restoreQueryCache(queryClient, useAuthStore.getState().user?.id ?? null, currentLanguage());
  installCacheWriter(queryClient, () => ({ uid: useAuthStore.getState().user?.id ?? null, lang: currentLanguage() }));
});
installFreshnessOnReturn(queryClient, listenDesktop);

void Promise.allSettled([booted, translated]).then(() => {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <QueryClientProvider client={queryClient}>
        <SignInGate>
          <DesktopFrame />
        </SignInGate>
      </QueryClientProvider>
    </StrictMode>,
  );
});
