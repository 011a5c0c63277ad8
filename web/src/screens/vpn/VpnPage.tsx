// The VPN page: the status block with the main switch beside the server column and the
// map, and below them the dock with this session's numbers, protection, speed and the plan.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useConnectionLink, useSubscription, type Subscription } from '../../api/account';
import { gbValue } from '../../format/money';
import { fastestServer, toPlaces, type Place } from '../../servers/places';
import { currentServer, useServers } from '../../servers/serverStore';
import { useNav } from '../../shell/nav';
import { connectBackup, isBackupAvailable } from '../../vpn/backup';
import { classifyError, formatBytes, formatRate, formatSessionTime, isServiceDown, sparkPoints, START_SERVICE_COMMAND } from '../../vpn/rules';
import { deriveTrouble, listFailure, listFailureText, type Trouble } from '../../vpn/trouble';
import { deadTunnel, useVpnView, vpnTone, type View } from '../../vpn/vpnView';
import { periodShare } from '../subscription/rules';
import { refreshServers, ServersPanel } from '../servers/ServersPanel';
import './vpn.css';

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

const troubleTone: Record<Trouble, 'warn' | 'danger'> = {
  panelDown: 'warn',
  noPlan: 'warn',
  planEnded: 'warn',
  serviceDown: 'danger',
  serversFailed: 'danger',
};

function Sparkline({ values, tone }: { values: number[]; tone: 'down' | 'up' }) {
  const w = 80;
  const h = 22;
  return (
    <svg className={'orv-spark is-' + tone} width={w} height={h} viewBox={`0 0 ${w} ${h}`} aria-hidden>
      <polyline points={sparkPoints(values, w, h)} fill="none" strokeWidth="1.6" strokeLinejoin="round" strokeLinecap="round" />
    </svg>
  );
}

function Meter({ share }: { share: number }) {
  const on = Math.round(Math.max(0, Math.min(1, share)) * 24);
  return (
    <span className={'orv-meter' + (share < 0.1 ? ' is-low' : '')} aria-hidden>
      {Array.from({ length: 24 }, (_, i) => (
        <i key={i} className={i < on ? 'is-on' : ''} />
      ))}
    </span>
  );
}

function Globe() {
  return (
    <svg viewBox="0 0 20 20" width="20" height="20" fill="none" stroke="currentColor" strokeWidth="1.4" className="orv-vpn-globe" aria-hidden>
      <circle cx="10" cy="10" r="7.5" />
      <path d="M2.5 10h15M10 2.5c2.2 2.3 3.2 4.8 3.2 7.5s-1 5.2-3.2 7.5M10 2.5C7.8 4.8 6.8 7.3 6.8 10s1 5.2 3.2 7.5" />
    </svg>
  );
}

/**
 * The message under the title: its box keeps one height so the switch below never moves; a
 * longer text scrolls in it, and a fade at the edge tells there is more.
 */
function MessageBox({ kind, children }: { kind: 'warn' | 'error' | 'info'; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [more, setMore] = useState({ above: false, below: false });
  const measure = () => {
    const el = ref.current;
    if (!el) return;
    const next = { above: el.scrollTop > 1, below: el.scrollTop + el.clientHeight < el.scrollHeight - 1 };
    setMore((m) => (m.above === next.above && m.below === next.below ? m : next));
  };
  useLayoutEffect(measure);
  useEffect(() => {
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, []);
  return (
    <div
      ref={ref}
      onScroll={measure}
      className={'orv-vpn-message is-' + kind + (more.above ? ' is-more-above' : '') + (more.below ? ' is-more-below' : '')}
      role={kind === 'error' ? 'alert' : 'status'}
      tabIndex={more.above || more.below ? 0 : undefined}
    >
      {children}
    </div>
  );
}

/** The engine's own words behind a general text: shown on request, selectable and copyable. */
function Details({ text }: { text: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState<'done' | 'failed' | null>(null);
  const code = useRef<HTMLElement>(null);
  useEffect(() => {
    setOpen(false);
    setCopied(null);
  }, [text]);
  useEffect(() => {
    if (open) code.current?.scrollIntoView({ block: 'nearest' });
  }, [open]);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(null), 2500);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = () => {
    navigator.clipboard
      .writeText(text)
      .then(() => setCopied('done'))
      .catch(() => setCopied('failed'));
  };
  return (
    <>
      <span className="orv-vpn-links">
        <button type="button" className="orv-link-button" onClick={() => setOpen(!open)} aria-expanded={open}>
          {t(open ? 'app.vpn.error.hide' : 'app.vpn.error.details')}
        </button>
        {open && (
          <button type="button" className="orv-link-button" onClick={copy} data-testid="details-copy">
            {t(copied === 'done' ? 'app.vpn.error.copied' : copied === 'failed' ? 'app.desktop.sub.copyFailed' : 'app.desktop.sub.copy')}
          </button>
        )}
      </span>
      {open && (
        <code ref={code} className="orv-vpn-raw" dir="ltr">
          {text}
        </code>
      )}
    </>
  );
}

/** A latency the status line may quote: measured and above zero. */
function usableMs(s: Place['server'] | undefined): number | null {
  if (!s || s.latencyMs === undefined || s.latencyMs <= 0) return null;
  if (s.latencyKind && s.latencyKind !== 'probe' && s.latencyKind !== 'approx') return null;
  return s.latencyMs;
}

export default function VpnPage() {
  const { t, i18n } = useTranslation();
  const v = useVpnView();
  const st = useServers();
  const go = useNav((s) => s.go);
  const subQuery = useSubscription();
  const linkQuery = useConnectionLink();
  const sub = (subQuery.data as { subscription?: Subscription | null } | undefined)?.subscription;
  const link = linkQuery.data?.subscription_url ?? null;
  const [backupBusy, setBackupBusy] = useState(false);
  const [backupError, setBackupError] = useState<string | null>(null);
  useEffect(() => {
    if (!v.notice) return;
    const timer = setTimeout(() => useVpnView.setState({ notice: null }), 4000);
    return () => clearTimeout(timer);
  }, [v.notice]);
  const lang = i18n.language;
  const unit = (u: { key: string; value: string }) => t(u.key, { value: u.value });

  const places = useMemo(() => toPlaces(st.servers, lang), [st.servers, lang]);
  const fastest = fastestServer(st.servers);
  const up = v.view === 'on' || v.view === 'reconnecting' || v.view === 'switching' || v.view === 'paused';
  const tunnelUp = v.native === 'connected' || v.native === 'reconnecting';
  // An automatic pick names no server until one is measured fastest (the engine makes the
  // choice itself); the first server of the list is not the one it will take.
  const autoIdle = st.pick.auto && !tunnelUp && v.native !== 'paused' && v.native !== 'connecting';
  // The backup VPN runs a list of its own: no server of this list is in use then.
  const onBackup = v.mode === 'backup' && v.native !== 'disconnected' && v.native !== 'error';
  const currentItem = onBackup ? null : autoIdle ? fastest : currentServer(st.servers, v.native, v.activeIndex, st.pick, fastest);
  const current = currentItem ? places.find((p) => p.server === currentItem) : undefined;

  const errorKey = v.error ? classifyError(v.error) : null;
  const session = up ? v.numbers : v.lastSession;
  const backupMode = v.mode === 'backup' && v.view !== 'off' && v.view !== 'error' && v.view !== 'disconnecting';
  const rescuing = v.rescuing || st.rescuing;
  const subLoaded = subQuery.data !== undefined;
  const trouble = deriveTrouble({
    busy: up || backupMode,
    link,
    subscription: sub,
    subscriptionLoaded: subLoaded,
    accountFailed: subQuery.isError || linkQuery.isError,
    listError: st.error,
    listErrorCode: st.errorCode,
    servers: st.servers.length,
    rescuing,
  });
  const backupOffer = trouble === 'panelDown' && isBackupAvailable();
  const stuck = deadTunnel(v);
  const tone = trouble ? troubleTone[trouble] : vpnTone(v);

  const title = trouble
    ? `app.vpn.${trouble}.title`
    : backupMode
      ? v.view === 'connecting'
        ? 'app.vpn.backup.connecting'
        : 'app.vpn.backup.on'
      : stuck
        ? 'app.vpn.status.noTraffic'
        : titles[v.view];

  const serverLine = (): string => {
    if (!current) {
      if (st.loading) return t('app.vpn.server.checking');
      return st.servers.some((s) => !s.stub) ? t('app.servers.autoPending') : t('app.vpn.server.none');
    }
    const ms = usableMs(current.server);
    if (st.pick.auto && !tunnelUp) return ms !== null ? t('app.desktop.status.fastestMs', { ms }) : t('app.vpn.server.fastest');
    // A place without a second line is named once, by the country line above.
    if (!current.sub) return ms !== null ? t('app.desktop.places.ms', { ms }) : '';
    // Isolated, so a Latin city name and the figure keep their order in a right-to-left text.
    const place = '\u2068' + current.sub + '\u2069';
    return ms !== null ? t('app.desktop.status.serverMs', { place, ms }) : current.sub;
  };
  const subline = (): string => {
    if (v.view === 'connecting') {
      if (rescuing) return t('app.vpn.sub.rescue');
      if (v.slow) return t('app.vpn.sub.slow');
      if (v.autoAttempt) return t(st.pick.auto ? 'app.vpn.sub.autoFastest' : 'app.vpn.sub.auto');
      if (st.pick.auto) return t('app.vpn.sub.findFastest');
      return serverLine();
    }
    if (stuck && v.healthTrouble && healthKeys[v.healthTrouble]) return t(healthKeys[v.healthTrouble]!);
    if (v.view === 'on' && v.recovered) return t(v.recovered === 'switched' ? 'app.vpn.sub.switched' : 'app.vpn.sub.recovered');
    if (v.view === 'reconnecting' && v.healthReason && healthKeys[v.healthReason]) return t(healthKeys[v.healthReason]!);
    if (v.view === 'paused') return t('app.vpn.sub.paused');
    return serverLine();
  };
  const startBackup = () => {
    setBackupBusy(true);
    setBackupError(null);
    connectBackup()
      .catch((e: unknown) => setBackupError(e instanceof Error ? e.message : String(e)))
      .finally(() => setBackupBusy(false));
  };

  const serviceText = () => t('app.vpn.error.serviceDown', { command: '\u2066' + START_SERVICE_COMMAND + '\u2069' });
  let message: { text: string; kind: 'warn' | 'error' | 'info'; raw?: string | null } | null = null;
  if (trouble === 'panelDown') message = { text: t(backupOffer ? 'app.vpn.panelDown.text' : 'app.vpn.panelDown.textNoBackup'), kind: 'warn', raw: backupError };
  else if (trouble === 'noPlan' || trouble === 'planEnded') message = { text: t(`app.vpn.${trouble}.text`), kind: 'warn' };
  else if (trouble === 'serviceDown') message = { text: serviceText(), kind: 'error' };
  else if (trouble === 'serversFailed') message = { text: t(listFailureText[listFailure(st.error ?? '', st.errorCode)]), kind: 'error' };
  else if (backupMode) message = { text: t('app.vpn.backup.text'), kind: 'info' };
  else if (v.view === 'error' && v.error) {
    const text = isServiceDown(v.error) ? serviceText() : t(errorKey ?? 'app.vpn.error.generic');
    message = { text, kind: 'error' };
  }

  // The engine's own words behind a general text, for support.
  const detailsText =
    trouble === 'serversFailed' || trouble === 'serviceDown'
      ? st.error
      : v.view === 'error' && !trouble && !backupMode && v.error && (!errorKey || isServiceDown(v.error))
        ? v.error
        : null;
  const troubleAction = (): void => {
    if (trouble === 'serversFailed' || trouble === 'serviceDown') refreshServers();
    else if (trouble === 'noPlan' || trouble === 'planEnded') go('subscription');
    else if (backupOffer) startBackup();
    else window.location.reload();
  };
  const troubleLabel = trouble === 'noPlan' || trouble === 'planEnded' ? 'app.vpn.action.plan' : backupOffer ? 'app.vpn.action.backup' : 'app.vpn.action.retry';

  const protocol = current?.server.protocol ? current.server.protocol.toUpperCase() : 'VPN';
  const planName = typeof sub?.tariff_name === 'string' && sub.tariff_name.trim() ? sub.tariff_name.trim() : t('app.connect.plan.fallbackName');
  const limit = sub?.traffic_limit_gb ?? 0;
  const left = Math.max(0, limit - (sub?.traffic_used_gb ?? 0));
  const days = t('app.money.days', { count: Math.max(0, sub?.days_left ?? 0) });
  const planOver = !!sub && sub.is_active !== true;
  const planLeft = planOver
    ? t('app.desktop.dock.planEnded')
    : limit > 0
    ? t('app.desktop.dock.planLeft', { days, traffic: t('app.desktop.units.gb', { value: gbValue(left, lang) }) })
    : t('app.desktop.dock.planLeftUnlimited', { days });
  const timeShare = periodShare(sub?.start_date, sub?.end_date, Date.now());
  const planShare = planOver ? 0 : limit > 0 ? Math.min(timeShare, left / limit) : timeShare;

  return (
    <section className="orv-vpn-page" data-view={v.view} data-trouble={trouble ?? undefined}>
      <div className="orv-vpn-main">
        <div className="orv-vpn-hero">
          <div className={'orv-vpn-status tone-' + tone}>
            <span className={'orv-dot-big tone-' + tone} aria-hidden />
            <h1>{t(title)}</h1>
          </div>
          <div className="orv-vpn-time tabular" aria-hidden={!up}>
            {up ? formatSessionTime(v.numbers.seconds) : ''}
          </div>
          <div className="orv-vpn-where">
            {message ? (
              <MessageBox kind={message.kind}>
                <p>{message.text}</p>
                {message.raw && <p className="orv-vpn-raw">{message.raw}</p>}
                {detailsText && <Details text={detailsText} />}
              </MessageBox>
            ) : (
              <>
                <p className="orv-vpn-country">
                  <span className="orv-vpn-flag" aria-hidden>
                    {current?.flag ?? <Globe />}
                  </span>
                  <span className="orv-vpn-place">{current ? current.title : t('app.vpn.server.fastest')}</span>
                </p>
                <p className="orv-vpn-sub">{subline()}</p>
              </>
            )}
          </div>
          {trouble ? (
            <button
              type="button"
              className="orv-button is-primary orv-trouble-action"
              disabled={backupBusy}
              onClick={troubleAction}
            >
              {t(troubleLabel)}
            </button>
          ) : (
            <button
              type="button"
              className={'orv-power tone-' + tone}
              disabled={v.view === 'disconnecting'}
              aria-label={v.view === 'connecting' ? t('app.vpn.switch.cancel') : t(buttonLabel(v.view))}
              onClick={() => v.toggle()}
            >
              <svg viewBox="0 0 24 24" width="40" height="40" aria-hidden fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
                <path d="M12 3v8" />
                <path d="M6.3 6.8a8 8 0 1011.4 0" />
              </svg>
            </button>
          )}
          <span className="orv-power-label">{trouble ? '' : t(buttonLabel(v.view))}</span>
          <div className="orv-vpn-keys">
            {(v.view === 'on' || v.view === 'reconnecting' || v.view === 'switching') && v.mode === 'main' && !trouble && (
              <button type="button" className="orv-button" disabled={v.view === 'switching'} onClick={() => v.pause()}>
                {t('app.vpn.key.pause')}
              </button>
            )}
            {v.view === 'paused' && (
              <button type="button" className="orv-button" onClick={() => v.stop()}>
                {t('app.vpn.key.stop')}
              </button>
            )}
          </div>
          {v.notice && (
            <div className="orv-vpn-toast" role="status">
              {t(v.notice)}
            </div>
          )}
        </div>
        <ServersPanel trouble={trouble !== null} />
      </div>
      <div className="orv-dock">
        <div className="orv-dock-cell" data-cell="session">
          <span className="orv-dock-label">{t(up ? 'app.desktop.dock.session' : 'app.desktop.dock.lastSession')}</span>
          {session ? (
            <span className="orv-dock-value tabular">
              ↓ {unit(formatBytes(session.downTotal, lang))} · ↑ {unit(formatBytes(session.upTotal, lang))}
            </span>
          ) : (
            <span className="orv-dock-value is-none">{t('app.desktop.dock.none')}</span>
          )}
        </div>
        <div className="orv-dock-cell" data-cell="protection">
          <span className="orv-dock-label">{t('app.desktop.dock.protection')}</span>
          {up ? (
            <>
              <span className="orv-dock-value">{protocol}</span>
              <span className="orv-dock-sub">{t('app.desktop.dock.allTraffic')}</span>
            </>
          ) : (
            <span className="orv-dock-value is-none">{t('app.desktop.dock.notConnected')}</span>
          )}
        </div>
        <div className="orv-dock-cell orv-dock-speed" data-cell="speed">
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
            <>
              <span className="orv-dock-value is-none">{t('app.desktop.dock.none')}</span>
              <span className="orv-dock-sub">{t('app.desktop.dock.afterConnect')}</span>
            </>
          )}
        </div>
        <button type="button" className="orv-dock-cell orv-dock-plan" data-cell="plan" onClick={() => go('subscription')}>
          <span className="orv-dock-label">{t('app.desktop.dock.plan')}</span>
          {subLoaded && !sub ? (
            <span className="orv-dock-value is-none">{t('app.desktop.sub.none')}</span>
          ) : (
            <span className="orv-dock-value">{planName}</span>
          )}
          {sub && (
            <>
              <span className="orv-dock-sub tabular">{planLeft}</span>
              <Meter share={planShare} />
            </>
          )}
        </button>
      </div>
    </section>
  );
}
