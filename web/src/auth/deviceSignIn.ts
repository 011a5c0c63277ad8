// Signs this computer in as a guest device from its device secret.
import { SessionApi } from '../api/client';
import { getIdentity } from '../api/identity';
import { browserLanguage } from '../i18n/languages';
import { session } from '../lib/storage';
import { useAuthStore, type User } from './authStore';

export type DeviceSignInResult = 'ok' | 'linked' | 'needs-login';

export function osVersion(ua: string): string | undefined {
  const m = /(?:Android|OS) ([0-9][0-9._]*)/.exec(ua);
  return m?.[1] ? m[1].replace(/_/g, '.') : undefined;
}

export function attributionHints() {
  const hints: Record<string, unknown> = {
    timezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    screen: `${window.screen.width}x${window.screen.height}@${window.devicePixelRatio || 1}`,
    language: navigator.language,
  };
  const os = osVersion(navigator.userAgent);
  if (os) hints.os_version = os;
  return hints;
}

export async function deviceSignIn(): Promise<DeviceSignInResult> {
  const id = await getIdentity();
  const invite = session.get('orv_pending_invite');
  const body: Record<string, unknown> = {
    device_id: id.deviceId,
    device_secret: id.secret,
    platform: id.platform,
  };
  if (id.appVersion) body.app_version = id.appVersion;
  if (invite) body.attribution = { source: 'app_link', referral_code: invite, hints: attributionHints() };
  const lang = browserLanguage();
  const headers: Record<string, string> = lang ? { 'X-Cabinet-Language': lang } : {};
  const { status, data } = await SessionApi.post('/cabinet/auth/device/session', body, headers);
  if (status === 409) return 'linked';
  if (status === 404 || status === 403) return 'needs-login';
  if (status !== 200) throw new Error('device session failed: ' + status);
  const answer = (data ?? {}) as { access_token?: string; refresh_token?: string; user?: User; referral_attached?: boolean };
  if (!answer.access_token || !answer.refresh_token) throw new Error('device session returned no tokens');
  const store = useAuthStore.getState();
  store.setTokens(answer.access_token, answer.refresh_token);
  if (answer.user) store.setUser(answer.user);
  if (answer.referral_attached === true) session.remove('orv_pending_invite');
  return 'ok';
}
