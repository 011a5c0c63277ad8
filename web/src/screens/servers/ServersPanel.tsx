// The server column beside the VPN status: search, tabs, regions, latency labels,
// favourites and recent servers; and the world map in its own chunk.
import { lazy, Suspense, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useConnectionLink, useSubscription } from '../../api/account';
import { listenDesktop } from '../../platform/bridge';
import { callPlugin } from '../../platform/plugins';
import { bestOfCountry, fastestServer, groupByRegion, latencyClass, matchesQuery, toPlaces, type Place } from '../../servers/places';
import { saveAutoFastest } from '../../servers/pickSetting';
import { addRecent, currentServer, followAutoFastest, ServerCore, setPick, toggleFavorite, useServers, type Pick } from '../../servers/serverStore';
import { useSettings } from '../../settings/settingsStore';
import { IconCheck, IconSearch } from '../../ui/icons';
import { fetchRescue } from '../../vpn/backup';
import { useVpnView } from '../../vpn/vpnView';
import './servers.css';

const WorldMap = lazy(() => import('./WorldMap'));

type Tab = 'all' | 'favorites' | 'recent';
type Choose = (pick: Pick, options?: { connect?: boolean }) => void;

let core: ServerCore | null = null;

/** Loads the list again with force (the retry links and the VPN page's trouble action). */
export function refreshServers(): void {
  void core?.refreshServers();
}

function choose(pick: Pick, connect: boolean) {
  setPick(pick);
  void saveAutoFastest(pick.auto);
  const c = (useVpnView.getState() as { choose?: Choose }).choose;
  if (c) c(pick, connect ? { connect: true } : {});
  else if (connect && useVpnView.getState().view === 'off') useVpnView.getState().toggle();
}

// Drawn, not an emoji: machines without a colour emoji font would show nothing.
function Globe() {
  return (
    <svg viewBox="0 0 20 20" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="1.4" className="orv-srv-globe">
      <circle cx="10" cy="10" r="7.5" />
      <path d="M2.5 10h15M10 2.5c2.2 2.3 3.2 4.8 3.2 7.5s-1 5.2-3.2 7.5M10 2.5C7.8 4.8 6.8 7.3 6.8 10s1 5.2 3.2 7.5" />
    </svg>
  );
}

function Latency({ s }: { s: Place['server'] }) {
  const { t } = useTranslation();
  const cls = latencyClass(s.latencyMs, s.latencyKind);
  if (!cls) return null;
  const text = cls === 'fast' || cls === 'normal' || cls === 'slow' ? t('app.desktop.places.ms', { ms: s.latencyMs }) : t('app.vpn.quality.' + cls);
  return <span className={'orv-lat is-' + cls + ' tabular'}>{text}</span>;
}

function Tags({ p }: { p: Place }) {
  return (
    <span className="orv-tags" aria-hidden>
      {p.tags.youtube && (
        <svg viewBox="0 0 16 12" width="14" height="11">
          <rect width="16" height="12" rx="3" fill="rgb(239, 68, 68)" />
          <path d="M6.5 3.5v5l4-2.5z" fill="#fff" />
        </svg>
      )}
      {p.tags.games && (
        <svg viewBox="0 0 16 12" width="14" height="11" fill="none" stroke="currentColor" strokeWidth="1.4">
          <rect x="1" y="2" width="14" height="8" rx="4" />
          <path d="M4.5 6h3M6 4.5v3" />
          <circle cx="11" cy="6" r="0.6" fill="currentColor" />
        </svg>
      )}
      {p.tags.lte && (
        <svg viewBox="0 0 14 12" width="13" height="11" fill="currentColor">
          <rect x="1" y="8" width="2.2" height="3" rx="0.6" />
          <rect x="4.6" y="5.5" width="2.2" height="5.5" rx="0.6" />
          <rect x="8.2" y="3" width="2.2" height="8" rx="0.6" />
          <rect x="11.6" y="0.5" width="2.2" height="10.5" rx="0.6" />
        </svg>
      )}
    </span>
  );
}

/** trouble: the VPN page explains a trouble and offers its action (the retry among them). */
export function ServersPanel({ trouble = false }: { trouble?: boolean }) {
  const { t, i18n } = useTranslation();
  const link = useConnectionLink().data?.subscription_url ?? null;
  const sub = useSubscription().data as { subscription?: { is_active?: boolean } | null } | undefined;
  const active = sub?.subscription?.is_active === true;
  const st = useServers();
  const v = useVpnView();
  const autoFastest = useSettings((s) => (s.loaded && !s.error ? s.settings.behavior.autoFastestServer : null));
  const [tab, setTab] = useState<Tab>('all');
  const [query, setQuery] = useState('');
  const search = useRef<HTMLInputElement | null>(null);
  const mac = typeof navigator !== 'undefined' && /Mac/i.test(navigator.platform);

  useEffect(() => {
    const c = new ServerCore({
      call: (m, o) => callPlugin('Vpn', m, o),
      listen: (e, cb) => listenDesktop('Vpn', e, cb),
      now: () => Date.now(),
    });
    c.rescue = fetchRescue;
    c.onPickLost = (pick) => {
      void saveAutoFastest(pick.auto);
      useVpnView.getState().adoptPick(pick);
    };
    c.mount();
    core = c;
    // The pick follows the stored automatic flag once the settings are read.
    if (!useSettings.getState().loaded) void useSettings.getState().load();
    const onKey = (e: KeyboardEvent) => {
      if ((mac ? e.metaKey : e.ctrlKey) && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        search.current?.focus();
        search.current?.select();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      c.unmount();
      core = null;
    };
  }, [mac]);

  useEffect(() => {
    if (link && active) void core?.loadServers(link);
  }, [link, active]);
  useEffect(() => {
    if (autoFastest !== null) followAutoFastest(autoFastest);
  }, [autoFastest]);
  useEffect(() => {
    core?.followActive(v.activeIndex);
  }, [v.activeIndex]);

  const places = useMemo(() => toPlaces(st.servers, i18n.language), [st.servers, i18n.language]);
  const usable = places.filter((p) => !p.server.stub);
  const stubs = places.filter((p) => p.server.stub);
  const fastest = fastestServer(st.servers);
  const current = currentServer(st.servers, v.native, v.activeIndex, st.pick, fastest);
  const up = v.view === 'on' || v.view === 'reconnecting';
  const placeOf = (s: Place['server'] | null) => (s ? places.find((p) => p.server === s) : undefined);
  const label = (p: Place | undefined) => (p ? (p.flag ? `${p.flag} ${p.title}` : p.title) : '');

  const q = query.trim().toLowerCase();
  const found = usable.filter((p) => matchesQuery(p, q));
  let shown: Place[] = found;
  if (tab === 'favorites') shown = found.filter((p) => st.favorites.includes(p.server.name));
  if (tab === 'recent')
    shown = st.recent.map((name) => found.find((p) => p.server.name === name)).filter((p): p is Place => p !== undefined);

  const pickRow = (p: Place) => {
    addRecent(p.server.name);
    choose({ auto: false, index: p.server.index, name: p.server.name }, false);
  };
  const pickCountry = (country: string) => {
    const best = bestOfCountry(usable.filter((p) => p.country === country));
    if (!best) return;
    addRecent(best.server.name);
    choose({ auto: false, index: best.server.index, name: best.server.name }, true);
  };

  const autoSub =
    st.pick.auto && v.mode !== 'backup' && (v.native === 'connected' || v.native === 'reconnecting') && current
      ? t('app.servers.autoActive', { server: label(placeOf(current)) })
      : fastest
        ? t('app.servers.autoNow', { server: label(placeOf(fastest)) })
        : t('app.servers.autoPending');

  const row = (p: Place) => {
    const picked = !st.pick.auto && st.pick.index === p.server.index;
    const fav = st.favorites.includes(p.server.name);
    return (
      <li key={p.server.index + p.server.name} className={'orv-srv' + (picked ? ' is-picked' : '')}>
        <button type="button" className="orv-srv-main" onClick={() => pickRow(p)} data-index={p.server.index}>
          <span className="orv-srv-flag" aria-hidden>
            {p.flag ?? <Globe />}
          </span>
          <span className="orv-srv-text">
            <span className="orv-srv-title">
              {p.title} <Tags p={p} />
            </span>
            {p.sub && <span className="orv-srv-sub">{p.sub}</span>}
          </span>
          <Latency s={p.server} />
        </button>
        {picked ? (
          <span className="orv-srv-mark" aria-label={t('app.servers.picked')}>
            <IconCheck />
          </span>
        ) : (
          <button
            type="button"
            className={'orv-srv-star' + (fav ? ' is-on' : '')}
            aria-pressed={fav}
            aria-label={t(fav ? 'app.servers.favorite.remove' : 'app.servers.favorite.add', { name: p.server.name })}
            onClick={() => toggleFavorite(p.server.name)}
          >
            {fav ? '★' : '☆'}
          </button>
        )}
      </li>
    );
  };

  let empty: string | null = null;
  if (usable.length === 0 && stubs.length === 0) empty = st.loading ? 'app.vpn.server.checking' : st.error ? 'app.servers.loadFailed' : 'app.vpn.server.none';
  // Only servers that cannot be used: nothing was searched for, there is just nothing to pick.
  else if (usable.length === 0 && !q) empty = 'app.vpn.server.none';
  else if (shown.length === 0) empty = q ? 'app.servers.noMatch' : tab === 'favorites' ? 'app.desktop.places.noFavorites' : tab === 'recent' ? 'app.desktop.places.noRecent' : 'app.servers.noMatch';
  const noServers = usable.length === 0;

  return (
    <div className="orv-servers">
      <div className="orv-srv-column">
        <label className="orv-srv-search">
          <IconSearch />
          <input
            ref={search}
            value={query}
            placeholder={t('app.servers.searchPlaceholder')}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape' && query !== '') {
                e.preventDefault();
                e.stopPropagation();
                setQuery('');
              }
            }}
            data-testid="server-search"
          />
          <kbd>{mac ? '⌘F' : 'Ctrl F'}</kbd>
        </label>
        <div className="orv-srv-tabs" role="tablist">
          {(['all', 'favorites', 'recent'] as const).map((k) => (
            <button key={k} type="button" role="tab" aria-selected={tab === k} className={tab === k ? 'is-on' : ''} onClick={() => setTab(k)} data-testid={'servers-' + k}>
              {t('app.desktop.places.' + k)}
            </button>
          ))}
        </div>
        <div className="orv-srv-list">
          {stubs.map((p) => (
            <p key={'stub' + p.server.index} className="orv-srv-stub">
              {t('app.servers.stub', { name: p.server.name })}
            </p>
          ))}
          {tab === 'all' && !q && !noServers && (
            <ul>
              <li className={'orv-srv' + (st.pick.auto ? ' is-picked' : '')}>
                <button type="button" className="orv-srv-main" onClick={() => choose({ ...st.pick, auto: true }, false)} data-testid="server-auto">
                  <span className="orv-srv-flag" aria-hidden>
                    ⚡
                  </span>
                  <span className="orv-srv-text">
                    <span className="orv-srv-title">{t('app.vpn.server.fastest')}</span>
                    <span className="orv-srv-sub">{autoSub}</span>
                  </span>
                </button>
                {st.pick.auto && (
                  <span className="orv-srv-mark">
                    <IconCheck />
                  </span>
                )}
              </li>
            </ul>
          )}
          {empty ? (
            <div className="orv-srv-empty">
              <p>{t(empty)}</p>
              {noServers && !st.loading && !trouble && (
                <button type="button" className="orv-link-button" onClick={() => void core?.refreshServers()}>
                  {t('app.vpn.action.retry')}
                </button>
              )}
            </div>
          ) : tab === 'recent' ? (
            <ul>{shown.map(row)}</ul>
          ) : (
            groupByRegion(shown).map((g) => (
              <section key={g.region} className="orv-srv-group">
                <h3>
                  {t('app.desktop.places.region.' + g.region)} <span className="tabular">{g.places.length}</span>
                </h3>
                <ul>{g.places.map(row)}</ul>
              </section>
            ))
          )}
        </div>
      </div>
      <Suspense fallback={<div className="orv-map" />}>
        <WorldMap
          places={usable}
          currentCountry={v.mode === 'backup' ? null : (placeOf(current)?.country ?? null)}
          up={up}
          exposed={(v.view === 'off' || v.view === 'error' || v.view === 'disconnecting') && !trouble}
          onPickCountry={pickCountry}
        />
      </Suspense>
    </div>
  );
}
