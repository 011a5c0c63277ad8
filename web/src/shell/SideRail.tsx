// The side rail: logo, pages, update item, language, settings and the version.
import { useLayoutEffect, useRef, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { APP_VERSION } from '../config';
import { languageByCode } from '../i18n/languages';
import { useLanguages } from '../i18n/useLanguages';
import { IconCard, IconDevices, IconDownload, IconGift, IconSettings, IconShield, IconUser, IconWallet } from '../ui/icons';
import { Logo } from '../ui/Logo';
import { useVpnView, vpnTone } from '../vpn/vpnView';
import { startDrag } from './TitleBar';
import { useNav, type RailItem } from './nav';
import { useUpdate } from './updateItem';

const WIDE_LABEL_PX = 65;

const items: { id: RailItem; label: string; icon: ReactNode }[] = [
  { id: 'connect', label: 'app.shell.tabs.vpn', icon: <IconShield /> },
  { id: 'subscription', label: 'app.desktop.navItems.subscription', icon: <IconCard /> },
  { id: 'balance', label: 'app.desktop.navItems.balance', icon: <IconWallet /> },
  { id: 'devices', label: 'app.desktop.navItems.devices', icon: <IconDevices /> },
  { id: 'referral', label: 'app.desktop.navItems.friends', icon: <IconGift /> },
  { id: 'profile', label: 'app.desktop.navItems.profile', icon: <IconUser /> },
];

function UpdateButton() {
  const { t } = useTranslation();
  const { phase, version, percent, install } = useUpdate();
  if (phase === 'none') return null;
  const installing = phase === 'installing';
  const label = installing ? (percent === null ? '…' : `${percent}%`) : t('app.desktop.navItems.update');
  const tip = installing
    ? t('app.desktop.update.installing', { percent: percent === null ? '' : ` ${percent}%` })
    : phase === 'failed'
      ? t('app.desktop.update.failed')
      : t('app.desktop.update.install', { version });
  return (
    // A new element per phase: a tooltip already shown belongs to the old one and goes with it,
    // and the item stays hoverable while it installs (a disabled button would keep the old tip).
    <button key={phase} type="button" className={'orv-rail-item orv-update is-' + phase} aria-disabled={installing}
      title={tip} aria-label={tip} onClick={install}>
      <IconDownload />
      <span className="orv-rail-label tabular">{label}</span>
    </button>
  );
}

export function SideRail() {
  const { t, i18n } = useTranslation();
  const nav = useNav();
  const tone = useVpnView(vpnTone);
  const { enabled } = useLanguages();
  const rail = useRef<HTMLElement>(null);

  // Long labels (some languages) widen the rail rather than being cut.
  useLayoutEffect(() => {
    const labels = rail.current?.querySelectorAll<HTMLElement>('.orv-rail-label') ?? [];
    const wide = [...labels].some((l) => l.scrollWidth > WIDE_LABEL_PX);
    if (wide) document.documentElement.setAttribute('data-desk-wide-rail', '');
    else document.documentElement.removeAttribute('data-desk-wide-rail');
  });

  const current = languageByCode(i18n.language);
  const active = (id: RailItem) =>
    !nav.settings && (id === 'devices' ? nav.devices : !nav.devices && nav.page === id);

  return (
    <nav className="orv-rail" ref={rail} aria-label={t('app.desktop.navLabel')}>
      <div className="orv-rail-logo" onMouseDown={startDrag}>
        <Logo />
      </div>
      <ul className="orv-rail-items">
        {items.map((it) => (
          <li key={it.id}>
            <button type="button" className={'orv-rail-item' + (active(it.id) ? ' is-active' : '')}
              aria-current={active(it.id) ? 'page' : undefined} onClick={() => nav.go(it.id)}>
              <span className="orv-rail-icon">
                {it.icon}
                {it.id === 'connect' && <span className={'orv-dot tone-' + tone} aria-hidden />}
              </span>
              <span className="orv-rail-label">{t(it.label)}</span>
            </button>
          </li>
        ))}
      </ul>
      <div className="orv-rail-foot">
        <UpdateButton />
        {enabled && (
          <button type="button" className="orv-rail-item orv-lang-button" title={current?.nativeName}
            aria-label={current?.nativeName} onClick={() => nav.openLanguages(true)}>
            <span className="orv-lang-code">{(i18n.language || 'ru').slice(0, 2).toUpperCase()}</span>
          </button>
        )}
        <button type="button" className={'orv-rail-item' + (nav.settings ? ' is-active' : '')}
          onClick={() => nav.openSettings(true)}>
          <span className="orv-rail-icon"><IconSettings /></span>
          <span className="orv-rail-label">{t('app.desktop.navItems.settings')}</span>
        </button>
        <span className="orv-version tabular">v{APP_VERSION}</span>
      </div>
    </nav>
  );
}
