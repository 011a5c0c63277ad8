import { MTU_DEFAULT, MTU_MAX, MTU_MIN } from '../../settings/settings';
import { useSettings } from '../../settings/settingsStore';
import { patch, Section, Switch, useT } from './parts';

export function AdvancedPage() {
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
