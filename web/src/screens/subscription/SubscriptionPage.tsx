// The plan: status, days and traffic left, devices, auto-renewal and the connection link.
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { useTranslation } from 'react-i18next';
import { useConnectionLink, useSubscription, type Subscription } from '../../api/account';
import { AccountApi } from '../../api/client';
import { useDevices, useFormats } from '../../format/account';
import { withoutScheme } from '../../format/links';
import { gbValue } from '../../format/money';
import { useNav } from '../../shell/nav';
import { Bar, toast } from '../../ui/feedback';
import { listComma, periodShare } from './rules';
import '../../ui/account.css';

export default function SubscriptionPage() {
  const { t } = useTranslation();
  const f = useFormats();
  const qc = useQueryClient();
  const subQ = useSubscription();
  const link = useConnectionLink().data as { subscription_url?: string; hide_link?: boolean } | undefined;
  const sub = (subQ.data?.subscription ?? null) as Subscription | null;
  const devicesQ = useDevices();
  const autopay = useMutation({
    mutationFn: (enabled: boolean) => AccountApi.patch('/cabinet/subscription/autopay', { enabled }),
    onSuccess: () => qc.invalidateQueries({ queryKey: ['subscription'] }),
    onError: () => toast(t('app.desktop.sub.autopayFailed'), 'error'),
  });

  if (!sub) {
    return (
      <section className="orv-page-body" data-screen="subscription">
        <h1 className="orv-page-title">{t('app.shell.tabs.subscription')}</h1>
        {subQ.isSuccess && (
          <div className="orv-card">
            <h2>{t('app.desktop.sub.none')}</h2>
            <p className="orv-muted">{t('app.desktop.sub.noneText')}</p>
          </div>
        )}
      </section>
    );
  }
  const active = sub.is_active === true;
  const named = sub.tariff_name?.trim() ?? '';
  const name = named || t('app.connect.plan.fallbackName');
  const end = f.date(sub.end_date);
  const limit = sub.traffic_limit_gb ?? 0;
  const used = sub.traffic_used_gb ?? 0;
  const days = Math.max(0, sub.days_left ?? 0);
  const facts = [
    sub.device_limit ? t('app.desktop.sub.devicesFact', { count: sub.device_limit }) : null,
    limit === 0 ? t('app.desktop.sub.unlimited') : t('app.desktop.sub.trafficFact', { value: gbValue(limit, f.lang) }),
  ].filter(Boolean);
  const left = Math.max(0, limit - used);
  const deviceTotal = devicesQ.data?.total ?? devicesQ.data?.devices.length ?? 0;
  const deviceLimit = sub.device_limit ?? 0;
  const url = link?.subscription_url;

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(url ?? '');
      toast(t('app.desktop.sub.linkCopied'));
    } catch {
      toast(t('app.desktop.sub.copyFailed'), 'error');
    }
  };

  return (
    <section className="orv-page-body" data-screen="subscription">
      <h1 className="orv-page-title">{t('app.shell.tabs.subscription')}</h1>
      <p className="orv-lead">
        {named
          ? t(active ? 'app.desktop.sub.lead' : 'app.desktop.sub.leadEnded', { name, date: end })
          : t(active ? 'app.desktop.sub.leadUnnamed' : 'app.desktop.sub.leadEndedUnnamed', { date: end })}
      </p>
      <div className="orv-grid">
        <div className="orv-card">
          <div className="orv-row">
            <h2>{name}</h2>
            <span className={`orv-pill ${active ? 'orv-pill-ok' : 'orv-pill-off'}`}>
              {t(active ? 'app.desktop.sub.statusActive' : 'app.desktop.sub.statusEnded')}
            </span>
          </div>
          <p className="orv-muted">{facts.join(listComma(f.lang))}</p>
          <div className="orv-big tabular">{t('app.money.days', { count: days })}</div>
          <p className="orv-muted">{t('app.desktop.sub.daysLeft', { date: end })}</p>
          <Bar value={periodShare(sub.start_date, sub.end_date, Date.now())} warn={days <= 3} />
        </div>
        <div className="orv-card" data-card="traffic">
          {limit === 0 ? (
            <>
              <div className="orv-big">{t('app.desktop.sub.unlimited')}</div>
              <p className="orv-muted tabular">
                {t('app.desktop.sub.usedUnlimited', { value: t('app.desktop.units.gb', { value: gbValue(used, f.lang) }) })}
              </p>
              <Bar value={1} />
            </>
          ) : (
            <>
              <div className="orv-big tabular">{t('app.desktop.units.gb', { value: gbValue(left, f.lang) })}</div>
              <p className="orv-muted">{t('app.desktop.sub.trafficLeft', { value: t('app.desktop.units.gb', { value: gbValue(limit, f.lang) }) })}</p>
              <Bar value={left / Math.max(limit, 1)} warn={left < limit * 0.1} />
            </>
          )}
        </div>
        {deviceLimit > 0 && (
          <div className="orv-card" data-card="devices">
            <div className="orv-big tabular">{t('app.desktop.sub.devicesOf', { count: deviceTotal, limit: deviceLimit })}</div>
            <p className="orv-muted">{t('app.desktop.sub.devicesConnected')}</p>
            <Bar value={deviceTotal / deviceLimit} />
            <button type="button" className="orv-btn" onClick={() => useNav.getState().go('devices')}>
              {t('app.desktop.navItems.devices')}
            </button>
          </div>
        )}
        <div className="orv-card" data-card="autopay">
          <div className="orv-row">
            <h2>{t('app.desktop.sub.autopayTitle')}</h2>
            <input
              type="checkbox"
              role="switch"
              className="orv-switch"
              aria-label={t('app.desktop.sub.autopayTitle')}
              checked={sub.autopay_enabled === true}
              disabled={autopay.isPending}
              onChange={(e) => autopay.mutate(e.target.checked)}
            />
          </div>
          <p className="orv-muted">
            {sub.autopay_enabled ? t('app.desktop.sub.autopayOnNoPrice', { date: end }) : t('app.desktop.sub.autopayOff')}
          </p>
        </div>
      </div>
      <div className="orv-card" data-card="link">
        <h2>{t('app.desktop.sub.linkTitle')}</h2>
        <p className="orv-muted">{t('app.desktop.sub.linkText')}</p>
        {url && link?.hide_link !== true ? (
          <div className="orv-row">
            <code className="orv-link">{withoutScheme(url)}</code>
            <button type="button" className="orv-btn orv-btn-primary" onClick={() => void copy()}>
              {t('app.desktop.sub.copy')}
            </button>
          </div>
        ) : (
          <p className="orv-muted">{t('app.desktop.sub.linkHidden')}</p>
        )}
      </div>
    </section>
  );
}
