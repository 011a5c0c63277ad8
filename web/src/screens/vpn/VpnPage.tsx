// The VPN page: the state, the main switch, pause and stop, and the dock with this
// session's numbers, the speed sparklines and the plan.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useSubscription } from '../../api/account';
import { useNav } from '../../shell/nav';
import { classifyError, formatBytes, formatRate, formatSessionTime } from '../../vpn/rules';
import { dotTone, useVpnView, type View } from '../../vpn/vpnView';

const titles: Record<View, string> = {
  off: 'app.vpn.status.off',
  connecting: 'app.vpn.status.connecting',
  on: 'app.vpn.status.on',
  reconnecting: 'app.vpn.status.reconnecting',
  switching: 'app.vpn.status.switching',
  paused: 'app.vpn.status.paused',
  disconnecting: 'app.vpn.status.disconnecting',
  error: 'app.vpn.status.error',
};

function buttonLabel(view: View): string {
  switch (view) {
    case 'connecting':
      return 'app.vpn.switch.connecting';
    case 'on':
    case 'reconnecting':
    case 'switching':
      return 'app.vpn.switch.off';
    case 'paused':
      return 'app.vpn.switch.resume';
    case 'error':
      return 'app.vpn.switch.retry';
    default:
      return 'app.vpn.switch.on';
  }
}

function Sparkline({ values, tone }: { values: number[]; tone: 'down' | 'up' }) {
  const w = 80;
  const h = 22;
  const max = Math.max(1, ...values);
  // The newest second sits at the right end; the line grows leftwards over a minute.
  const step = w / 59;
  const pts = values.map((v, i) => `${w - (values.length - 1 - i) * step},${h - (v / max) * (h - 2) - 1}`).join(' ');
  return (
    <svg className={'orv-spark is-' + tone} width={w} height={h} viewBox={`0 0 ${w} ${h}`} aria-hidden>
      {values.length > 1 && <polyline points={pts} fill="none" strokeWidth="1.6" strokeLinejoin="round" />}
    </svg>
  );
}

export default function VpnPage() {
  const { t, i18n } = useTranslation();
  const v = useVpnView();
  const go = useNav((s) => s.go);
  const sub = (useSubscription().data as { subscription?: Record<string, unknown> | null } | undefined)?.subscription;
  const [details, setDetails] = useState(false);
  const lang = i18n.language;
  const unit = (u: { key: string; value: string }) => t(u.key, { value: u.value });
  const up = v.view === 'on' || v.view === 'reconnecting' || v.view === 'switching' || v.view === 'paused';
  const errorKey = v.error ? classifyError(v.error) : null;
  const session = up ? v.numbers : v.lastSession;
  const tone = dotTone(v.view);

  return (
    <section className="orv-page-body orv-vpn-page">
      <div className="orv-vpn-hero">
        <div className={'orv-vpn-status tone-' + tone}>
          <span className={'orv-dot-big tone-' + tone} aria-hidden />
          <h1>{t(titles[v.view])}</h1>
          {up && <span className="orv-vpn-time tabular">{formatSessionTime(v.numbers.seconds)}</span>}
        </div>
        {v.view === 'error' && v.error ? (
          <div className="orv-vpn-message" role="alert">
            <p>{t(errorKey ?? 'app.vpn.error.generic')}</p>
            {!errorKey && (
              <>
                <button type="button" className="orv-link-button" onClick={() => setDetails(!details)}>
                  {t(details ? 'app.vpn.error.hide' : 'app.vpn.error.details')}
                </button>
                {details && <code className="orv-vpn-raw">{v.error}</code>}
              </>
            )}
          </div>
        ) : (
          <p className="orv-vpn-sub">
            {v.view === 'connecting' && v.slow
              ? t('app.vpn.sub.slow')
              : v.view === 'paused'
                ? t('app.vpn.sub.paused')
                : t('app.vpn.server.fastest')}
          </p>
        )}
        <button
          type="button"
          className={'orv-power tone-' + tone}
          disabled={v.view === 'disconnecting'}
          aria-label={v.view === 'connecting' ? t('app.vpn.switch.cancel') : t(buttonLabel(v.view))}
          onClick={() => v.toggle()}
        >
          <svg viewBox="0 0 24 24" width="44" height="44" aria-hidden fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
            <path d="M12 3v8" />
            <path d="M6.3 6.8a8 8 0 1011.4 0" />
          </svg>
        </button>
        <span className="orv-power-label">{t(buttonLabel(v.view))}</span>
        <div className="orv-vpn-keys">
          {(v.view === 'on' || v.view === 'reconnecting' || v.view === 'switching') && v.mode === 'main' && (
            <button type="button" className="orv-button" disabled={v.view === 'switching'} onClick={() => v.pause()}>
              {t('app.vpn.key.pause')}
            </button>
          )}
          {(v.view === 'paused' || (up && v.mode === 'backup')) && (
            <button type="button" className="orv-button" onClick={() => v.stop()}>
              {t('app.vpn.key.stop')}
            </button>
          )}
        </div>
      </div>

      <div className="orv-dock">
        <div className="orv-dock-cell">
          <span className="orv-dock-label">{t(up ? 'app.desktop.dock.session' : 'app.desktop.dock.lastSession')}</span>
          {session ? (
            <span className="orv-dock-value tabular">
              ↓ {unit(formatBytes(session.downTotal, lang))} · ↑ {unit(formatBytes(session.upTotal, lang))}
            </span>
          ) : (
            <span className="orv-dock-value is-none">{t('app.desktop.dock.none')}</span>
          )}
        </div>
        <div className="orv-dock-cell">
          <span className="orv-dock-label">{t('app.desktop.dock.protection')}</span>
          <span className="orv-dock-value">{up ? `VPN · ${t('app.desktop.dock.allTraffic')}` : t('app.desktop.dock.notConnected')}</span>
        </div>
        <div className="orv-dock-cell orv-dock-speed">
          <span className="orv-dock-label">{t('app.desktop.dock.speed')}</span>
          {up ? (
            <>
              <span className="orv-speed-row">
                <span className="orv-dock-value tabular">↓ {unit(formatRate(v.numbers.downBps, lang))}</span>
                <Sparkline values={v.history.map((h) => h.down)} tone="down" />
              </span>
              <span className="orv-speed-row">
                <span className="orv-dock-value tabular">↑ {unit(formatRate(v.numbers.upBps, lang))}</span>
                <Sparkline values={v.history.map((h) => h.up)} tone="up" />
              </span>
            </>
          ) : (
            <span className="orv-dock-value is-none">
              {t('app.desktop.dock.none')} <small>{t('app.desktop.dock.afterConnect')}</small>
            </span>
          )}
        </div>
        <button type="button" className="orv-dock-cell orv-dock-plan" onClick={() => go('subscription')}>
          <span className="orv-dock-label">{t('app.desktop.dock.plan')}</span>
          <span className="orv-dock-value">
            {typeof sub?.tariff_name === 'string' && sub.tariff_name ? sub.tariff_name : t('app.connect.plan.fallbackName')}
          </span>
          {typeof sub?.days_left === 'number' && (
            <span className="orv-dock-sub tabular">{t('app.money.days', { count: Math.max(0, sub.days_left) })}</span>
          )}
        </button>
      </div>
    </section>
  );
}
