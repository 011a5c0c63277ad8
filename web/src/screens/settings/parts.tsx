// Pieces every settings page is built from: rows, switches, choices and the one way a page
// changes the document.
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { SettingsDoc } from '../../settings/settings';
import { useSettings, type Level } from '../../settings/settingsStore';

export type Route = 'root' | 'routing' | 'rules' | 'dns' | 'advanced' | 'diagnostics' | 'theme';

// Technical names stay as they are in every language.
const TERMS = { dns: 'DNS', quic: 'QUIC', ipv6: 'IPv6', ipv4: 'IPv4', mtu: 'MTU', doh: 'DNS-over-HTTPS' };

export function useT() {
  const { t, i18n } = useTranslation();
  return { t: (key: string, o: Record<string, unknown> = {}) => t(key, { ...TERMS, ...o }) as string, lang: i18n.language };
}

export function Section({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <section className="orv-set-section">
      {title && <h2>{title}</h2>}
      <div className="orv-set-card">{children}</div>
    </section>
  );
}

export function Row(p: { label: string; value?: string; desc?: string; onClick?: () => void; danger?: boolean; level?: Level; testId?: string }) {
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

export function Switch(p: { label: string; desc?: string; checked: boolean; disabled?: boolean; onChange: (v: boolean) => void; level?: Level; testId?: string }) {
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

export function Choice<T extends string>(p: { values: readonly T[]; current: T; prefix: string; onChoose: (v: T) => void; name: string }) {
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

export const patch = (f: (s: SettingsDoc) => void) => void useSettings.getState().patch(f);
