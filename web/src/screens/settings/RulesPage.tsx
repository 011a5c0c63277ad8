import { useState } from 'react';
import { IconClose } from '../../ui/icons';
import { RULE_PRESETS } from '../../settings/settings';
import { useSettings } from '../../settings/settingsStore';
import { patch, Section, useT } from './parts';

type ListKey = 'proxyList' | 'directList' | 'blockList';

export function RulesPage() {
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
    // A change refused before it was sent keeps what was typed.
    if (useSettings.getState().errorKind === 'tooLarge') setText(value);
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
