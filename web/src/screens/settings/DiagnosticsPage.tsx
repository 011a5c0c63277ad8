import { useState } from 'react';
import { callPlugin } from '../../platform/plugins';
import { useVpnView } from '../../vpn/vpnView';
import type { HealthEntry } from '../../vpn/controller';
import type { SettingsDoc } from '../../settings/settings';
import { useSettings } from '../../settings/settingsStore';
import { Section, useT } from './parts';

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

export function DiagnosticsPage() {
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
