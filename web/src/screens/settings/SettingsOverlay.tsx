// The settings overlay: the root page and its sub-pages, each change sent at once, the
// apply bar while the running tunnel takes a change.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { languageByCode } from '../../i18n/languages';
import { useLanguages } from '../../i18n/useLanguages';
import { callPlugin } from '../../platform/plugins';
import { registerBackHandler } from '../../platform/back';
import { useNav } from '../../shell/nav';
import { useThemeStore, type ThemeMode } from '../../theme/themeStore';
import { IconClose } from '../../ui/icons';
import { useVpnView } from '../../vpn/vpnView';
import type { HealthEntry } from '../../vpn/controller';
import { DOH_PRESETS, isDnsAddress, MTU_DEFAULT, MTU_MAX, MTU_MIN, RULE_PRESETS, type SettingsDoc } from '../../settings/settings';
import { useSettings, type Level } from '../../settings/settingsStore';
import './settings.css';

type Route = 'root' | 'routing' | 'rules' | 'dns' | 'advanced' | 'diagnostics' | 'theme';
type ListKey = 'proxyList' | 'directList' | 'blockList';

// Technical names stay as they are in every language.
const TERMS = { dns: 'DNS', quic: 'QUIC', ipv6: 'IPv6', ipv4: 'IPv4', mtu: 'MTU', doh: 'DNS-over-HTTPS' };

function useT() {
  const { t, i18n } = useTranslation();
  return { t: (key: string, o: Record<string, unknown> = {}) => t(key, { ...TERMS, ...o }) as string, lang: i18n.language };
}

/** How long the apply bar waits for the engine's notice at most. */
export const APPLY_BAR_MS = 8000;

function ApplyBar() {
  const { t } = useT();
  const pending = useSettings((s) => s.pending);
  const pendingAt = useSettings((s) => s.pendingAt);
  const newest = useVpnView((s) => s.healthLog[0]);
  useEffect(() => {
    if (!pending) return;
    if (newest?.event === 'settings-applied' && newest.at >= pendingAt) {
      useSettings.getState().clearPending();
      return;
    }
    const left = Math.max(0, pendingAt + APPLY_BAR_MS - Date.now());
    const timer = setTimeout(() => useSettings.getState().clearPending(), left);
    return () => clearTimeout(timer);
  }, [pending, pendingAt, newest]);
  if (!pending) return null;
  return (
    <div className="orv-apply-bar" role="status">
      <span className="orv-apply-spin" aria-hidden />
      {t(pending === 'tun' ? 'app.settings.applying.tun' : 'app.settings.applying.core')}
    </div>
  );
}

function Section({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <section className="orv-set-section">
      {title && <h2>{title}</h2>}
      <div className="orv-set-card">{children}</div>
    </section>
  );
}

function Row(p: { label: string; value?: string; desc?: string; onClick?: () => void; danger?: boolean; level?: Level; testId?: string }) {
  const { t } = useT();
  const inner = (
    <>
      <span className="orv-set-text">
        <span className="orv-set-label">{p.label}</span>
        {p.desc && <span className="orv-set-desc">{p.desc}</span>}
        {p.level && <span className={'orv-set-level is-' + p.level}>{t('app.settings.level.' + p.level)}</span>}
      </span>
      {p.value !== undefined && <span className="orv-set-value">{p.value}</span>}
      {p.onClick && !p.danger && <span className="orv-set-chevron" aria-hidden>›</span>}
    </>
  );
  return p.onClick ? (
    <button type="button" className={'orv-set-row' + (p.danger ? ' is-danger' : '')} onClick={p.onClick} data-testid={p.testId}>
      {inner}
    </button>
  ) : (
    <div className="orv-set-row">{inner}</div>
  );
}

function Switch(p: { label: string; desc?: string; checked: boolean; disabled?: boolean; onChange: (v: boolean) => void; level?: Level; testId?: string }) {
  const { t } = useT();
  return (
    <label className={'orv-set-row' + (p.disabled ? ' is-disabled' : '')}>
      <span className="orv-set-text">
        <span className="orv-set-label">{p.label}</span>
        {p.desc && <span className="orv-set-desc">{p.desc}</span>}
        {p.level && <span className={'orv-set-level is-' + p.level}>{t('app.settings.level.' + p.level)}</span>}
      </span>
      <input
        type="checkbox"
        role="switch"
        className="orv-switch"
        checked={p.checked}
        disabled={p.disabled}
        data-testid={p.testId}
        onChange={(e) => p.onChange(e.target.checked)}
      />
    </label>
  );
}

function Choice<T extends string>(p: { values: readonly T[]; current: T; prefix: string; onChoose: (v: T) => void; name: string }) {
  const { t } = useT();
  return (
    <div className="orv-set-card" role="radiogroup">
      {p.values.map((v) => (
        <label key={v} className={'orv-set-row orv-choice' + (v === p.current ? ' is-on' : '')}>
          <input type="radio" name={p.name} checked={v === p.current} onChange={() => p.onChoose(v)} data-testid={`${p.name}-${v}`} />
          <span className="orv-set-text">
            <span className="orv-set-label">{t(`${p.prefix}${v}.label`)}</span>
            <span className="orv-set-desc">{t(`${p.prefix}${v}.desc`)}</span>
          </span>
        </label>
      ))}
    </div>
  );
}

const patch = (f: (s: SettingsDoc) => void) => void useSettings.getState().patch(f);

function RootPage({ go, confirmReset }: { go: (r: Route) => void; confirmReset: () => void }) {
  const { t } = useT();
  const { i18n } = useTranslation();
  const s = useSettings((x) => x.settings);
  const caps = useSettings((x) => x.capabilities);
  const loaded = useSettings((x) => x.loaded);
  const mode = useThemeStore((x) => x.mode);
  const { languages } = useLanguages() as { languages: { code: string }[] };
  const rules = s.routing.proxyList.length + s.routing.directList.length + s.routing.blockList.length;
  return (
    <>
      <Section title={t('app.settings.root.appearance')}>
        <Row label={t('app.settings.root.theme')} value={t(`app.settings.theme.modes.${mode}.label`)} onClick={() => go('theme')} />
        {languages.length > 1 && (
          <Row
            label={t('app.settings.root.language')}
            value={languageByCode(i18n.language)?.nativeName ?? i18n.language}
            onClick={() => useNav.getState().openLanguages(true)}
          />
        )}
      </Section>
      <Section title={t('app.settings.root.appsSection')}>
        <Row label={t('app.settings.root.splitTunneling')} desc={t('app.settings.unavailable')} />
      </Section>
      <Section title={t('app.settings.root.routingSection')}>
        <Row label={t('app.settings.root.profile')} value={t(`app.settings.routing.profiles.${s.routing.profile}.label`)} onClick={() => go('routing')} testId="row-routing" />
        {s.routing.profile === 'custom' && (
          <Row label={t('app.settings.root.customRules')} value={rules > 0 ? String(rules) : t('app.settings.root.rulesEmpty')} onClick={() => go('rules')} />
        )}
      </Section>
      <Section title={t('app.settings.root.dnsSection')}>
        <Row label={t('app.settings.root.dnsMode')} value={t(`app.settings.dns.modes.${s.dns.mode}.label`)} onClick={() => go('dns')} testId="row-dns" />
      </Section>
      <Section title={t('app.settings.root.behavior')}>
        <Switch
          label={t('app.settings.root.autoConnectOnAppStart')}
          checked={s.behavior.autoConnectOnAppStart}
          onChange={(v) => patch((d) => void (d.behavior.autoConnectOnAppStart = v))}
          testId="sw-autostart"
        />
        <Switch
          label={t('app.settings.root.autoConnectOnBoot')}
          checked={s.behavior.autoConnectOnBoot}
          disabled={!caps.bootAutoConnect}
          {...(caps.bootAutoConnect ? {} : { desc: t('app.settings.unavailable') })}
          onChange={(v) => patch((d) => void (d.behavior.autoConnectOnBoot = v))}
          testId="sw-boot"
        />
        <Switch
          label={t('app.settings.root.autoFastestServer')}
          checked={s.behavior.autoFastestServer}
          onChange={(v) => patch((d) => void (d.behavior.autoFastestServer = v))}
        />
      </Section>
      <Section title={t('app.settings.root.advancedSection')}>
        <Row label={t('app.settings.root.advanced')} onClick={() => go('advanced')} testId="row-advanced" />
        <Row label={t('app.settings.root.diagnostics')} onClick={() => go('diagnostics')} testId="row-diagnostics" />
        <Row label={t('app.settings.root.resetRow')} danger onClick={confirmReset} testId="row-reset" />
      </Section>
      {!loaded && <p className="orv-set-loading">{t('app.settings.loading')}</p>}
    </>
  );
}

function RoutingPage({ go }: { go: (r: Route) => void }) {
  const { t } = useT();
  const r = useSettings((x) => x.settings.routing);
  const rules = r.proxyList.length + r.directList.length + r.blockList.length;
  return (
    <>
      <Section title={t('app.settings.routing.profileTitle')}>
        <Choice name="profile" values={['auto', 'global', 'custom'] as const} current={r.profile} prefix="app.settings.routing.profiles." onChoose={(v) => patch((d) => void (d.routing.profile = v))} />
      </Section>
      {r.profile === 'custom' && (
        <div className="orv-set-card orv-set-gap">
          <Row label={t('app.settings.root.customRules')} value={rules > 0 ? String(rules) : t('app.settings.root.rulesEmpty')} onClick={() => go('rules')} />
        </div>
      )}
      {r.profile === 'global' && <p className="orv-set-note is-warn">{t('app.settings.routing.globalNote')}</p>}
      <Section title={t('app.settings.routing.quicTitle')}>
        <Choice name="quic" values={['panel', 'off', 'on'] as const} current={r.quic} prefix="app.settings.routing.quic." onChoose={(v) => patch((d) => void (d.routing.quic = v))} />
      </Section>
      <p className="orv-set-note">{t('app.settings.routing.quicNote')}</p>
      <Section>
        <Switch label={t('app.settings.routing.bypassLan')} desc={t('app.settings.routing.bypassLanDesc')} checked={r.bypassLan} onChange={(v) => patch((d) => void (d.routing.bypassLan = v))} />
      </Section>
      <p className="orv-set-note">{t('app.settings.level.core')}</p>
    </>
  );
}

function RulesPage() {
  const { t } = useT();
  const r = useSettings((x) => x.settings.routing);
  const [tab, setTab] = useState<ListKey>('proxyList');
  const [text, setText] = useState('');
  const list = r[tab];
  const add = (value: string) => {
    const v = value.trim();
    if (v === '') return;
    setText('');
    if (list.includes(v)) return;
    patch((d) => void d.routing[tab].push(v));
  };
  const label = t(`app.settings.rules.tabs.${tab}.label`);
  return (
    <>
      <div className="orv-set-tabs" role="tablist">
        {(['proxyList', 'directList', 'blockList'] as const).map((k) => (
          <button key={k} type="button" role="tab" aria-selected={k === tab} className={k === tab ? 'is-on' : ''} onClick={() => setTab(k)} data-testid={'tab-' + k}>
            {t(`app.settings.rules.tabs.${k}.label`)}
            {r[k].length > 0 && <span className="orv-set-count tabular">{r[k].length}</span>}
          </button>
        ))}
      </div>
      <form
        className="orv-set-add"
        onSubmit={(e) => {
          e.preventDefault();
          add(text);
        }}
      >
        <input value={text} onChange={(e) => setText(e.target.value)} placeholder="example.com, 10.0.0.0/8, geosite:youtube" data-testid="rule-input" dir="ltr" />
        <button type="submit" className="orv-button is-primary">
          {t('app.settings.add')}
        </button>
      </form>
      <p className="orv-set-note">{t(`app.settings.rules.tabs.${tab}.hint`)}</p>
      {RULE_PRESETS[tab].some((p) => !list.includes(p.value)) && (
        <div className="orv-set-presets">
          {RULE_PRESETS[tab]
            .filter((p) => !list.includes(p.value))
            .map((p) => (
              <button key={p.value} type="button" className="orv-chip" onClick={() => add(p.value)}>
                + {t(p.key)}
              </button>
            ))}
        </div>
      )}
      <Section title={t('app.settings.rules.listTitle', { label, count: list.length })}>
        {list.length === 0 ? (
          <p className="orv-set-empty">{t('app.settings.rules.empty')}</p>
        ) : (
          list.map((v) => (
            <div key={v} className="orv-set-row orv-entry">
              <code dir="ltr">{v}</code>
              <button type="button" className="orv-icon-button" aria-label={t('app.settings.remove', { value: v })} onClick={() => patch((d) => void (d.routing[tab] = d.routing[tab].filter((x) => x !== v)))}>
                <IconClose />
              </button>
            </div>
          ))
        )}
      </Section>
      <p className="orv-set-note">
        {t('app.settings.rules.noteDomains')} <code dir="ltr">example.com</code> <code dir="ltr">full:www.example.com</code>
      </p>
      <p className="orv-set-note is-warn">{t('app.settings.rules.noteOwnRules')}</p>
    </>
  );
}

function DnsPage() {
  const { t } = useT();
  const n = useSettings((x) => x.settings.dns);
  const [text, setText] = useState('');
  const [bad, setBad] = useState(false);
  const add = (value: string) => {
    const v = value.trim();
    if (v === '') return;
    if (!isDnsAddress(v)) {
      setBad(true);
      return;
    }
    setBad(false);
    setText('');
    if (!n.servers.includes(v)) patch((d) => void d.dns.servers.push(v));
  };
  return (
    <>
      <Section title={t('app.settings.dns.modeTitle')}>
        <Choice name="dns" values={['panel', 'custom', 'system'] as const} current={n.mode} prefix="app.settings.dns.modes." onChoose={(v) => patch((d) => void (d.dns.mode = v))} />
      </Section>
      {n.mode === 'custom' && (
        <>
          <form
            className="orv-set-add"
            onSubmit={(e) => {
              e.preventDefault();
              add(text);
            }}
          >
            <input
              value={text}
              onChange={(e) => {
                setText(e.target.value);
                setBad(false);
              }}
              placeholder="9.9.9.9, https://dns.example/dns-query"
              aria-invalid={bad}
              data-testid="dns-input"
              dir="ltr"
            />
            <button type="submit" className="orv-button is-primary">
              {t('app.settings.add')}
            </button>
          </form>
          {bad && (
            <p className="orv-set-error" role="alert">
              {t('app.settings.dns.invalidAddress')}
            </p>
          )}
          {DOH_PRESETS.some((p) => !n.servers.includes(p.url)) && (
            <div className="orv-set-presets">
              <span className="orv-set-presets-title">{t('app.settings.dns.presetsTitle')}</span>
              {DOH_PRESETS.filter((p) => !n.servers.includes(p.url)).map((p) => (
                <button key={p.url} type="button" className="orv-chip" onClick={() => add(p.url)}>
                  + {p.name}
                </button>
              ))}
            </div>
          )}
          <Section title={t('app.settings.dns.serversTitle')}>
            {n.servers.length === 0 ? (
              <p className="orv-set-empty">{t('app.settings.dns.serversEmpty')}</p>
            ) : (
              n.servers.map((v) => (
                <div key={v} className="orv-set-row orv-entry">
                  <code dir="ltr">{v}</code>
                  <button type="button" className="orv-icon-button" aria-label={t('app.settings.remove', { value: v })} onClick={() => patch((d) => void (d.dns.servers = d.dns.servers.filter((x) => x !== v)))}>
                    <IconClose />
                  </button>
                </div>
              ))
            )}
          </Section>
        </>
      )}
      {n.mode === 'system' && <p className="orv-set-note is-warn">{t('app.settings.dns.systemNote')}</p>}
      <Section>
        <Switch
          label={t('app.settings.dns.forceThroughVpn')}
          desc={t('app.settings.dns.forceThroughVpnDesc')}
          checked={n.forceThroughVpn}
          disabled={n.mode === 'system'}
          onChange={(v) => patch((d) => void (d.dns.forceThroughVpn = v))}
        />
      </Section>
      <p className="orv-set-note">{t('app.settings.level.core')}</p>
    </>
  );
}

function AdvancedPage() {
  const { t } = useT();
  const a = useSettings((x) => x.settings.advanced);
  const caps = useSettings((x) => x.capabilities);
  const step = (delta: number) => {
    const next = Math.min(MTU_MAX, Math.max(MTU_MIN, a.mtu + delta));
    if (next !== a.mtu) patch((d) => void (d.advanced.mtu = next));
  };
  return (
    <>
      <Section>
        <Switch label={t('app.settings.advanced.ipv6')} desc={t('app.settings.advanced.ipv6Desc')} checked={a.ipv6} disabled={!caps.ipv6Toggle} level="tun" onChange={(v) => patch((d) => void (d.advanced.ipv6 = v))} />
      </Section>
      {!a.ipv6 && <p className="orv-set-note is-warn">{t('app.settings.advanced.ipv6Note')}</p>}
      <Section>
        <div className="orv-set-row">
          <span className="orv-set-text">
            <span className="orv-set-label">{t('app.settings.advanced.mtu')}</span>
            <span className="orv-set-desc">{t('app.settings.advanced.mtuDesc', { min: MTU_MIN, max: MTU_MAX, default: MTU_DEFAULT })}</span>
            <span className="orv-set-level is-tun">{t('app.settings.level.tun')}</span>
          </span>
          <span className="orv-stepper">
            <button type="button" aria-label={t('app.settings.advanced.decrease')} disabled={!caps.mtu || a.mtu <= MTU_MIN} onClick={() => step(-100)} data-testid="mtu-minus">
              −
            </button>
            <span className="tabular" data-testid="mtu-value">
              {a.mtu}
            </span>
            <button type="button" aria-label={t('app.settings.advanced.increase')} disabled={!caps.mtu || a.mtu >= MTU_MAX} onClick={() => step(100)} data-testid="mtu-plus">
              +
            </button>
          </span>
        </div>
      </Section>
    </>
  );
}

const EVENT_LABELS = new Set([
  'network',
  'stall',
  'probe-failed',
  'pinned-unreachable',
  'recovered',
  'soft-restart',
  'soft-restart-failed',
  'server-switch',
  'all-dead-wait',
  'core-down',
  'core-down-giveup',
  'action-failed',
  'settings-applied',
  'settings-apply-failed',
]);

const clock = (at: number) => {
  const d = new Date(at);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
};
const detailText = (d: unknown) => (d === undefined || d === null || d === '' ? '' : typeof d === 'string' ? d : JSON.stringify(d));

export function summaryLines(s: SettingsDoc, t: (k: string, o?: Record<string, unknown>) => string): string[] {
  const onOff = (v: boolean) => t(v ? 'app.settings.diagnostics.on' : 'app.settings.diagnostics.off');
  const k = (name: string) => t('app.settings.diagnostics.summary.' + name);
  return [
    `${k('profile')}: ${s.routing.profile}`,
    `${k('quic')}: ${s.routing.quic}`,
    `${k('bypassLan')}: ${t(s.routing.bypassLan ? 'app.settings.diagnostics.yes' : 'app.settings.diagnostics.no')}`,
    `${k('rules')}: ${s.routing.proxyList.length}/${s.routing.directList.length}/${s.routing.blockList.length}`,
    `${k('dns')}: ${s.dns.mode}${s.dns.servers.length > 0 ? ` (${s.dns.servers.join(', ')})` : ''}`,
    `${k('tunnelDns')}: ${s.dns.tunnelDns.join(', ')}`,
    `${k('apps')}: ${s.apps.mode} (${s.apps.packages.length})`,
    `${k('mtu')}: ${s.advanced.mtu}, ${t('app.settings.diagnostics.ipv6', { state: onOff(s.advanced.ipv6) })}`,
    `${k('sniffing')}: ${onOff(s.advanced.sniffing)}`,
  ];
}

function DiagnosticsPage() {
  const { t } = useT();
  const s = useSettings((x) => x.settings);
  const log = useVpnView((x) => x.healthLog) as HealthEntry[];
  const [copied, setCopied] = useState(false);
  const lines = summaryLines(s, t);
  const label = (e: string) => (EVENT_LABELS.has(e) ? t('app.settings.diagnostics.event.' + e) : e);
  const share = async () => {
    const title = t('app.settings.diagnostics.reportTitle');
    const events = log.length > 0 ? log.map((e) => `${clock(e.at)} ${e.event}${detailText(e.detail) ? ': ' + detailText(e.detail) : ''}`) : [t('app.settings.diagnostics.reportNone')];
    const text = [title, '', ...lines, '', t('app.settings.diagnostics.reportEvents'), ...events].join('\n');
    try {
      await callPlugin('Share', 'share', { title, text });
      setCopied(true);
    } catch {
      try {
        await navigator.clipboard.writeText(text);
        setCopied(true);
      } catch {
        // nothing to tell
      }
    }
  };
  return (
    <>
      <Section title={t('app.settings.diagnostics.summaryTitle')}>
        <pre className="orv-set-pre" dir="ltr" data-testid="diag-summary">
          {lines.join('\n')}
        </pre>
      </Section>
      <div className="orv-set-actions">
        <button type="button" className="orv-button is-primary" onClick={() => void share()} data-testid="diag-share">
          {t(copied ? 'app.settings.diagnostics.shared' : 'app.settings.diagnostics.share')}
        </button>
        {log.length > 0 && (
          <button type="button" className="orv-button" onClick={() => useVpnView.getState().clearHealth()}>
            {t('app.settings.diagnostics.clear')}
          </button>
        )}
      </div>
      <Section title={t('app.settings.diagnostics.eventsTitle', { count: log.length })}>
        {log.length === 0 ? (
          <p className="orv-set-empty">{t('app.settings.diagnostics.empty')}</p>
        ) : (
          log.map((e, i) => (
            <div key={i} className="orv-set-row orv-event" data-event={e.event}>
              <span className="tabular orv-event-time">{clock(e.at)}</span>
              <span className="orv-set-text">
                <span className="orv-set-label">{label(e.event)}</span>
                {detailText(e.detail) && <span className="orv-set-desc">{detailText(e.detail)}</span>}
              </span>
            </div>
          ))
        )}
      </Section>
    </>
  );
}

function ThemePage() {
  const { t } = useT();
  const mode = useThemeStore((x) => x.mode);
  return (
    <>
      <Section>
        <Choice name="theme" values={['system', 'light', 'dark'] as const} current={mode} prefix="app.settings.theme.modes." onChoose={(v: ThemeMode) => useThemeStore.getState().setMode(v)} />
      </Section>
      <p className="orv-set-note">{t('app.settings.theme.note')}</p>
    </>
  );
}

export default function SettingsOverlay() {
  const { t } = useT();
  const [route, setRoute] = useState<Route>('root');
  const [confirm, setConfirm] = useState(false);
  const error = useSettings((s) => s.error);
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
        {error && (
          <p className="orv-set-error is-banner" role="alert">
            {t('app.settings.loadError', { error })}
          </p>
        )}
        {pages[route]}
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
