import { useThemeStore, type ThemeMode } from '../../theme/themeStore';
import { Choice, Section, useT } from './parts';

export function ThemePage() {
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
