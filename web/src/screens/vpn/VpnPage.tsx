// The VPN page: the state, the main switch, pause and stop, and the dock with this
// session's numbers, the speed sparklines and the plan.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useConnectionLink, useSubscription } from '../../api/account';
import { connectBackup, isBackupAvailable } from '../../vpn/backup';
import { cachedServers } from '../../vpn/servers';
import { useNav } from '../../shell/nav';
import { ServersPanel } from '../servers/ServersPanel';
import { classifyError, formatBytes, isServiceDown, START_SERVICE_COMMAND, formatRate, formatSessionTime } from '../../vpn/rules';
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

const healthKeys: Record<string, string> = {
  network: 'app.connect.health.network',
  stall: 'app.connect.health.stall',
  'probe-failed': 'app.connect.health.probeFailed',
  'soft-restart': 'app.connect.health.softRestart',
  'server-switch': 'app.connect.health.serverSwitch',
  'pinned-unreachable': 'app.connect.health.pinnedUnreachable',
  'all-dead-wait': 'app.connect.health.allDeadWait',
  'core-down': 'app.connect.health.coreDown',
};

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
  const subQuery = useSubscription();
  const linkQuery = useConnectionLink();
  const sub = (subQuery.data as { subscription?: Record<string, unknown> | null } | undefined)?.subscription;
  const [details, setDetails] = useState(false);
  const [backupBusy, setBackupBusy] = useState(false);
  const [backupError, setBackupError] = useState<string | null>(null);
  useEffect(() => setDetails(false), [v.error]);
  useEffect(() => {
    if (!v.notice) return;
    const timer = setTimeout(() => useVpnView.setState({ notice: null }), 4000);
    return () => clearTimeout(timer);
  }, [v.notice]);
  const lang = i18n.language;
  const unit = (u: { key: string; value: string }) => t(u.key, { value: u.value });
  const up = v.view === 'on' || v.view === 'reconnecting' || v.view === 'switching' || v.view === 'paused';
  const errorKey = v.error ? classifyError(v.error) : null;
  const session = up ? v.numbers : v.lastSession;
  const backupMode = v.mode === 'backup' && v.view !== 'off' && v.view !== 'error' && v.view !== 'disconnecting';
  // No own link, the subscription has not answered and one of the two requests failed.
  const panelDown =
    !up && !backupMode && !linkQuery.data && subQuery.data === undefined && (subQuery.isError || linkQuery.isError);
  const backupOffer = panelDown && isBackupAvailable();
  const tone = panelDown ? 'warn' : dotTone(v.view);
  const current = up ? cachedServers(linkQuery.data?.subscription_url ?? null).find((x) => x.index === v.activeIndex) : undefined;
  const title = panelDown
    ? 'app.vpn.panelDown.title'
    : backupMode
      ? v.view === 'connecting'
        ? 'app.vpn.backup.connecting'
        : 'app.vpn.backup.on'
      : titles[v.view];
  const subline = (): string => {
    if (backupMode) return t('app.vpn.backup.text');
    if (v.view === 'connecting') {
      if (v.rescuing) return t('app.vpn.sub.rescue');
      if (v.slow) return t('app.vpn.sub.slow');
      return t('app.vpn.sub.findFastest');
    }
    if (v.view === 'on' && v.recovered) return t(v.recovered === 'switched' ? 'app.vpn.sub.switched' : 'app.vpn.sub.recovered');
    if (v.view === 'reconnecting' && v.healthReason && healthKeys[v.healthReason]) return t(healthKeys[v.healthReason]!);
    if (v.view === 'paused') return t('app.vpn.sub.paused');
    return current?.name ?? t('app.vpn.server.fastest');
  };
  const startBackup = () => {
    setBackupBusy(true);
    setBackupError(null);
    connectBackup()
      .catch((e: unknown) => setBackupError(e instanceof Error ? e.message : String(e)))
      .finally(() => setBackupBusy(false));
  };

  return (
    <section className="orv-page-body orv-vpn-page">
      <div className="orv-vpn-hero">
        <div className={'orv-vpn-status tone-' + tone}>
          <span className={'orv-dot-big tone-' + tone} aria-hidden />
          <h1>{t(title)}</h1>
          {up && <span className="orv-vpn-time tabular">{formatSessionTime(v.numbers.seconds)}</span>}
        </div>
        {panelDown ? (
          <div className="orv-vpn-message is-warn" role="status">
            <p>{t(backupOffer ? 'app.vpn.panelDown.text' : 'app.vpn.panelDown.textNoBackup')}</p>
            {backupError && <p className="orv-vpn-raw">{backupError}</p>}
          </div>
        ) : v.view === 'error' && v.error ? (
          <div className="orv-vpn-message" role="alert">
            <p>
              {isServiceDown(v.error)
                ? t('app.vpn.error.serviceDown', { command: '\u2066' + START_SERVICE_COMMAND + '\u2069' })
                : t(errorKey ?? 'app.vpn.error.generic')}
            </p>
            {(!errorKey || isServiceDown(v.error)) && (
              <>
                <button type="button" className="orv-link-button" onClick={() => setDetails(!details)}>
                  {t(details ? 'app.vpn.error.hide' : 'app.vpn.error.details')}
                </button>
                {details && <code className="orv-vpn-raw">{v.error}</code>}
              </>
            )}
          </div>
        ) : (
          <p className="orv-vpn-sub">{subline()}</p>
        )}
        {panelDown ? (
          <button
            type="button"
            className="orv-button is-primary orv-trouble-action"
            disabled={backupBusy}
            onClick={backupOffer ? startBackup : () => window.location.reload()}
          >
            {t(backupOffer ? 'app.vpn.action.backup' : 'app.vpn.action.retry')}
          </button>
        ) : (
          <>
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
          </>
        )}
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

      {v.notice && (
        <div className="orv-toast" role="status">
          {t(v.notice)}
        </div>
      )}
      <ServersPanel />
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
          <span className="orv-dock-value">{up ? `${current?.protocol ? current.protocol.toUpperCase() : 'VPN'} · ${t('app.desktop.dock.allTraffic')}` : t('app.desktop.dock.notConnected')}</span>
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
