import { useState } from 'react';
import { IconClose } from '../../ui/icons';
import { DOH_PRESETS, isDnsAddress } from '../../settings/settings';
import { useSettings } from '../../settings/settingsStore';
import { Choice, patch, Section, Switch, useT } from './parts';

export function DnsPage() {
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
