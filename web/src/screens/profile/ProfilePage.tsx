// The profile: who is signed in and how, sign-in ways, notifications, support, sign-out and deletion.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { accountApi, AccountApi } from '../../api/client';
import { SERVER_LIST_CACHE_KEY, useAuthStore } from '../../auth/authStore';
import { useFormats } from '../../format/account';
import { openExternalLink } from '../../format/links';
import { local } from '../../lib/storage';
import { callPlugin } from '../../platform/plugins';
import { useNav } from '../../shell/nav';
import { useSignInSheetStore } from '../../signin/store';
import { ConfirmDialog, toast } from '../../ui/feedback';
import { displayName, providerName, supportLink, PROVIDERS, type Provider, type SupportConfig } from './rules';
import '../../ui/account.css';

interface Notif {
  subscription_expiry_enabled: boolean;
  subscription_expiry_days?: number;
  balance_low_enabled: boolean;
  traffic_warning_enabled: boolean;
  traffic_warning_percent?: number;
  news_enabled: boolean;
  promo_offers_enabled: boolean;
}

async function leave() {
  await callPlugin('Vpn', 'disconnect').catch(() => undefined);
  local.remove(SERVER_LIST_CACHE_KEY);
  useNav.getState().go('connect');
}

export default function ProfilePage() {
  const { t } = useTranslation();
  const f = useFormats();
  const qc = useQueryClient();
  const user = useAuthStore((s) => s.user);
  const providers = useQuery({
    queryKey: ['linked-providers'],
    queryFn: () => AccountApi.get<{ providers: Provider[] }>('/cabinet/auth/account/linked-providers'),
    staleTime: 60_000,
  });
  const notif = useQuery({ queryKey: ['notification-settings'], queryFn: () => AccountApi.get<Notif>('/cabinet/notifications'), staleTime: 60_000 });
  const support = useQuery({ queryKey: ['support-config'], queryFn: () => AccountApi.get<SupportConfig>('/cabinet/info/support-config'), staleTime: 600_000 });
  const [confirm, setConfirm] = useState<'signout' | 'delete' | null>(null);
  const [busy, setBusy] = useState(false);

  const byName = new Map((providers.data?.providers ?? []).map((p) => [p.provider, p]));
  const linked = PROVIDERS.map((p) => byName.get(p)).filter((p): p is Provider => !!p?.linked);
  const hasWay = !!(user?.telegram_id || user?.email || linked.length > 0);
  const name = displayName(user) ?? t('app.desktop.profile.noName');
  const first = linked[0];
  const supportUrl = support.data ? supportLink(support.data) : null;
  const openLink = () => useSignInSheetStore.getState().openLink();

  const setNotif = async (key: keyof Notif, value: boolean) => {
    const old = qc.getQueryData<Notif>(['notification-settings']);
    if (old) qc.setQueryData(['notification-settings'], { ...old, [key]: value });
    try {
      await AccountApi.patch('/cabinet/notifications', { [key]: value });
    } catch {
      if (old) qc.setQueryData(['notification-settings'], old);
      toast(t('app.desktop.profile.notifFailed'), 'error');
    } finally {
      void qc.invalidateQueries({ queryKey: ['notification-settings'] });
    }
  };

  const signOut = async () => {
    setBusy(true);
    await leave();
    useSignInSheetStore.getState().openSignIn();
    useAuthStore.getState().logout();
    setBusy(false);
    setConfirm(null);
  };

  const remove = async () => {
    setBusy(true);
    const r = await accountApi.delete('/cabinet/auth/me', { validateStatus: () => true }).catch(() => ({ status: 0 }));
    setBusy(false);
    setConfirm(null);
    if (r.status >= 200 && r.status < 300) {
      await leave();
      toast(t('app.account.delete.done'));
      useAuthStore.getState().logout();
    } else toast(t('app.account.delete.failed'), 'error');
  };

  const switches: [keyof Notif, string, Record<string, unknown>][] = [
    ['subscription_expiry_enabled', 'nExpiry', { count: notif.data?.subscription_expiry_days ?? 3 }],
    ['balance_low_enabled', 'nBalance', {}],
    ['traffic_warning_enabled', 'nTraffic', { percent: notif.data?.traffic_warning_percent ?? 80 }],
    ['news_enabled', 'nNews', {}],
    ['promo_offers_enabled', 'nPromo', {}],
  ];

  return (
    <section className="orv-page-body" data-screen="profile">
      <h1 className="orv-page-title">{t('app.shell.tabs.profile')}</h1>
      {user && <p className="orv-lead">{t('app.desktop.profile.lead', { id: user.id, date: f.date(user.created_at) })}</p>}
      <div className="orv-card orv-row" data-card="who">
        <div className="orv-row">
          <span className="orv-avatar orv-avatar-big">{name.replace(/^@/, '').slice(0, 1).toUpperCase()}</span>
          <div>
            <h2>{name}</h2>
            <p className="orv-muted">
              {first
                ? t('app.desktop.profile.via', { provider: providerName(first.provider, f.lang, t), id: (first.identifier ?? '').replace(/,$/, '') })
                : t('app.desktop.profile.guest')}
            </p>
          </div>
        </div>
        {hasWay ? (
          <button type="button" className="orv-btn" onClick={() => setConfirm('signout')} data-signout>
            {t('app.desktop.profile.signOut')}
          </button>
        ) : (
          <button type="button" className="orv-btn orv-btn-primary" onClick={openLink} data-add-signin>
            {t('app.desktop.profile.addSignIn')}
          </button>
        )}
      </div>
      <div className="orv-card" data-card="ways">
        <h2>{t('app.desktop.profile.waysTitle')}</h2>
        <p className="orv-muted">{hasWay ? t('app.desktop.profile.waysText') : t('app.desktop.profile.waysGuest')}</p>
        {PROVIDERS.map((p) => {
          const rec = byName.get(p);
          return (
            <div key={p} className="orv-device" data-provider={p}>
              <span className="orv-avatar">{providerName(p, f.lang, t).slice(0, 1)}</span>
              <div className="orv-device-main">
                <strong>{providerName(p, f.lang, t)}</strong>
                <span className="orv-muted">{rec?.linked ? rec.identifier : t(`app.desktop.profile.hint.${p}`, { defaultValue: '' })}</span>
              </div>
              {rec?.linked ? (
                <span className="orv-pill orv-pill-ok">{t('app.desktop.profile.linked')}</span>
              ) : (
                <button type="button" className="orv-btn" onClick={openLink}>
                  {t('app.desktop.profile.connect')}
                </button>
              )}
            </div>
          );
        })}
      </div>
      {notif.data && (
        <div className="orv-card" data-card="notifications">
          <h2>{t('app.desktop.profile.notifTitle')}</h2>
          {switches.map(([key, label, vars]) => (
            <label key={key} className="orv-device">
              <div className="orv-device-main">
                <strong>{t(`app.desktop.profile.${label}`)}</strong>
                <span className="orv-muted">{t(`app.desktop.profile.${label}Hint`, vars)}</span>
              </div>
              <input type="checkbox" role="switch" className="orv-switch" checked={notif.data[key] === true} onChange={(e) => void setNotif(key, e.target.checked)} data-notif={key} />
            </label>
          ))}
        </div>
      )}
      {supportUrl && (
        <div className="orv-card orv-row" data-card="support">
          <div>
            <h2>{t('app.desktop.profile.supportTitle')}</h2>
            <p className="orv-muted">{t('app.desktop.profile.supportText')}</p>
          </div>
          <button type="button" className="orv-btn" onClick={() => void openExternalLink(supportUrl).catch(() => undefined)} data-support>
            {t('app.desktop.profile.write')}
          </button>
        </div>
      )}
      <div className="orv-card orv-row" data-card="delete">
        <p className="orv-muted">{t('app.desktop.profile.deleteHint')}</p>
        <button type="button" className="orv-btn orv-btn-ghost-danger" onClick={() => setConfirm('delete')} data-delete>
          {t('app.account.delete.action')}
        </button>
      </div>
      {confirm === 'signout' && (
        <ConfirmDialog
          title={t('app.desktop.profile.signOutTitle')}
          text={t('app.desktop.profile.signOutText')}
          confirmLabel={t('app.desktop.profile.signOut')}
          cancelLabel={t('app.desktop.common.cancel')}
          busy={busy}
          onConfirm={() => void signOut()}
          onCancel={() => setConfirm(null)}
        />
      )}
      {confirm === 'delete' && (
        <ConfirmDialog
          title={t('app.account.delete.confirmTitle')}
          text={t('app.account.delete.confirmText')}
          confirmLabel={t('app.account.delete.action')}
          cancelLabel={t('app.desktop.common.cancel')}
          danger
          busy={busy}
          onConfirm={() => void remove()}
          onCancel={() => setConfirm(null)}
        />
      )}
    </section>
  );
}
