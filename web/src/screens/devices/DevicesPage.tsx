// The account's devices: places used, rename, unplug one or all.
import { useQueryClient } from '@tanstack/react-query';
import { type ReactElement, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { AccountApi } from '../../api/client';
import { type Device, useDevices, useFormats } from '../../format/account';
import { desktopCall } from '../../platform/bridge';
import { useNav } from '../../shell/nav';
import { ConfirmDialog } from '../../ui/feedback';
import { daysSinceSeen, deviceKind, deviceName, ordered, renameValue, type DeviceKind } from './rules';
import '../../ui/account.css';

// Drawn, not text symbols: a machine without a fitting font shows those as empty boxes.
const KIND_SHAPE: Record<DeviceKind, ReactElement> = {
  phone: (
    <>
      <rect x="7" y="3" width="10" height="18" rx="2" />
      <path d="M11 18h2" />
    </>
  ),
  tablet: (
    <>
      <rect x="4" y="3" width="16" height="18" rx="2" />
      <path d="M11 18h2" />
    </>
  ),
  laptop: (
    <>
      <rect x="5" y="5" width="14" height="10" rx="1.5" />
      <path d="M3 19h18" />
    </>
  ),
  computer: (
    <>
      <rect x="3" y="4" width="18" height="12" rx="2" />
      <path d="M9 20h6M12 16v4" />
    </>
  ),
};

function Kind({ kind }: { kind: DeviceKind }) {
  return (
    <span className="orv-kind" data-kind={kind} aria-hidden>
      <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round">
        {KIND_SHAPE[kind]}
      </svg>
    </span>
  );
}

export default function DevicesPage() {
  const { t } = useTranslation();
  const f = useFormats();
  const qc = useQueryClient();
  const q = useDevices();
  const [hwid, setHwid] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [draft, setDraft] = useState('');
  const [confirm, setConfirm] = useState<{ all: boolean; device?: Device } | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    desktopCall<{ hwid?: string }>('Vpn', 'getDaemonInfo')
      .then((r) => live && setHwid(r?.hwid ?? null))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);

  if (q.isPending) return <section className="orv-page-body"><p className="orv-muted">{t('app.desktop.devices.loading')}</p></section>;
  if (q.isError) return <section className="orv-page-body"><p className="orv-error">{t('app.desktop.devices.failed')}</p></section>;

  const list = ordered(q.data.devices, hwid);
  const limit = q.data.device_limit ?? 0;
  const total = q.data.total ?? list.length;
  const slots = Math.max(limit, total);
  const now = Date.now();

  const save = async (d: Device) => {
    const value = renameValue(draft, d.local_name);
    setEditing(null);
    if (value === undefined) return;
    try {
      await AccountApi.patch(`/cabinet/subscription/devices/${encodeURIComponent(d.hwid)}/name`, { name: value });
    } finally {
      void qc.invalidateQueries({ queryKey: ['devices'] });
    }
  };

  const unplug = async () => {
    if (!confirm) return;
    setBusy(true);
    try {
      if (confirm.all) await AccountApi.delete('/cabinet/subscription/devices');
      else await AccountApi.delete(`/cabinet/subscription/devices/${encodeURIComponent(confirm.device!.hwid)}`);
      setConfirm(null);
      void qc.invalidateQueries({ queryKey: ['devices'] });
    } catch {
      // the dialog stays open; the user may try again
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="orv-page-body" data-screen="devices">
      <h1 className="orv-page-title">{t('app.desktop.devices.title')}</h1>
      {limit > 0 && <p className="orv-lead">{t('app.desktop.devices.lead', { count: limit })}</p>}
      <div className="orv-card" data-card="slots">
        <div className="orv-row">
          <div>
            <div className="orv-big tabular">{t('app.desktop.devices.used', { count: total, limit })}</div>
            {limit > total && <p className="orv-muted">{t('app.desktop.devices.free', { count: limit - total })}</p>}
          </div>
          <button type="button" className="orv-btn" onClick={() => useNav.getState().go('subscription')}>
            {t('app.desktop.devices.addPlace')}
          </button>
        </div>
        <div className="orv-slots" style={{ gridTemplateColumns: `repeat(${Math.min(8, Math.max(1, slots))}, 1fr)` }}>
          {Array.from({ length: slots }, (_, i) => {
            const d = list[i];
            return d ? (
              <div key={d.hwid} className="orv-slot is-used" data-slot="used">
                <Kind kind={deviceKind(d)} />
                <strong>{deviceName(d)}</strong>
                <span className="orv-muted">{d.hwid === hwid ? t('app.desktop.devices.thisComputer') : d.platform}</span>
              </div>
            ) : (
              <div key={'free' + i} className="orv-slot" data-slot="free">
                <span className="orv-muted">{t('app.desktop.devices.freeSlot')}</span>
              </div>
            );
          })}
        </div>
      </div>
      <div className="orv-card" data-card="list">
        {list.length === 0 && <p className="orv-muted">{t('app.desktop.devices.none')}</p>}
        {list.map((d) => {
          const mine = d.hwid === hwid;
          const days = daysSinceSeen(d, now);
          return (
            <div key={d.hwid} className="orv-device" data-hwid={d.hwid}>
              <Kind kind={deviceKind(d)} />
              <div className="orv-device-main">
                {editing === d.hwid ? (
                  <input
                    className="orv-input"
                    autoFocus
                    maxLength={40}
                    value={draft}
                    onChange={(e) => setDraft(e.target.value)}
                    onBlur={() => void save(d)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') void save(d);
                      if (e.key === 'Escape') {
                        e.stopPropagation();
                        setEditing(null);
                      }
                    }}
                    data-rename-input
                  />
                ) : (
                  <button
                    type="button"
                    className="orv-device-name"
                    onClick={() => {
                      setDraft(d.local_name ?? '');
                      setEditing(d.hwid);
                    }}
                    data-rename
                  >
                    {deviceName(d)}
                    {mine && <span className="orv-pill orv-pill-ok">{t('app.desktop.devices.thisComputer')}</span>}
                  </button>
                )}
                <span className="orv-muted">
                  {[d.platform, t('app.desktop.devices.added', { date: f.date(d.first_seen_at) })].filter(Boolean).join(' · ')}
                </span>
                {!mine && days >= 14 && <span className="orv-warn-text">{t('app.desktop.devices.staleTip')}</span>}
              </div>
              <span className="orv-muted">{mine || days === 0 ? t('app.desktop.devices.today') : t('app.desktop.devices.daysAgo', { count: days })}</span>
              {!mine && (
                <button type="button" className="orv-btn orv-btn-ghost-danger" onClick={() => setConfirm({ all: false, device: d })} data-unplug>
                  {t('app.desktop.devices.unplug')}
                </button>
              )}
            </div>
          );
        })}
        {list.length > 1 && (
          <div className="orv-row orv-top-gap">
            <span className="orv-muted">{t('app.desktop.devices.unplugAllHint')}</span>
            <button type="button" className="orv-btn orv-btn-ghost-danger" onClick={() => setConfirm({ all: true })} data-unplug-all>
              {t('app.desktop.devices.unplugAll')}
            </button>
          </div>
        )}
      </div>
      {confirm && (
        <ConfirmDialog
          title={confirm.all ? t('app.desktop.devices.confirmAllTitle') : t('app.desktop.devices.confirmTitle', { name: deviceName(confirm.device!) })}
          text={confirm.all ? t('app.desktop.devices.confirmAllText') : t('app.desktop.devices.confirmText')}
          confirmLabel={t('app.desktop.devices.unplug')}
          cancelLabel={t('app.desktop.common.cancel')}
          danger
          busy={busy}
          onConfirm={() => void unplug()}
          onCancel={() => setConfirm(null)}
        />
      )}
    </section>
  );
}
