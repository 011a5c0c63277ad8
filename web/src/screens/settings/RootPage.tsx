import { useTranslation } from 'react-i18next';
import { languageByCode } from '../../i18n/languages';
import { useLanguages } from '../../i18n/useLanguages';
import { useNav } from '../../shell/nav';
import { useThemeStore } from '../../theme/themeStore';
import { useSettings } from '../../settings/settingsStore';
import { patch, Row, Section, Switch, useT, type Route } from './parts';

export function RootPage({ go, confirmReset }: { go: (r: Route) => void; confirmReset: () => void }) {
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
          <Row label={t('app.settings.root.customRules')} value={rules > 0 ? String(rules) : t('app.settings.root.rulesEmpty')} onClick={() => go('rules')} testId="row-rules" />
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
