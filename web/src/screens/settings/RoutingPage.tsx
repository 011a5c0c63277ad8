import { useSettings } from '../../settings/settingsStore';
import { Choice, patch, Row, Section, Switch, useT, type Route } from './parts';

export function RoutingPage({ go }: { go: (r: Route) => void }) {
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
