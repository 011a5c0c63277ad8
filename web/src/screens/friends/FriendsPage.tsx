// The referral programme: earnings, the invite link with a QR code, invited friends, payouts.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { QRCodeSVG } from 'qrcode.react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { AccountApi } from '../../api/client';
import { errorDetail, useFormats } from '../../format/account';
import { openExternalLink, withoutScheme } from '../../format/links';
import { formatMonth } from '../../format/money';
import { ConfirmDialog, toast } from '../../ui/feedback';
import { earnedFrom, friendName, friendState, monthBars, type Earning, type Referral } from './rules';
import '../../ui/account.css';

interface Info {
  referral_link?: string | null;
  bot_referral_link?: string | null;
  commission_percent?: number | null;
  total_earnings_kopeks?: number;
  total_referrals?: number;
}
interface Terms {
  commission_percent?: number;
  first_topup_bonus_kopeks?: number;
  partner_section_visible?: boolean;
}
interface Withdrawal {
  available_total: number;
  is_withdrawal_enabled?: boolean;
  can_request?: boolean;
  cannot_request_reason?: string | null;
  requisites_text?: string | null;
}

const get = <T,>(path: string, params?: Record<string, number>) => () => AccountApi.get<T>(path, params ? { params } : undefined);
type Filter = 'all' | 'paying' | 'trial';

export default function FriendsPage() {
  const { t } = useTranslation();
  const f = useFormats();
  const qc = useQueryClient();
  const info = useQuery({ queryKey: ['referral-info'], queryFn: get<Info>('/cabinet/referral'), staleTime: 60_000 });
  const terms = useQuery({ queryKey: ['referral-terms'], queryFn: get<Terms>('/cabinet/referral/terms'), staleTime: 300_000 });
  const list = useQuery({ queryKey: ['referral-list', 1, 100], queryFn: get<{ items: Referral[] }>('/cabinet/referral/list', { page: 1, per_page: 100 }), staleTime: 60_000 });
  const earn = useQuery({ queryKey: ['referral-earnings', 1, 200], queryFn: get<{ items: Earning[] }>('/cabinet/referral/earnings', { page: 1, per_page: 200 }), staleTime: 60_000 });
  const partner = useQuery({ queryKey: ['partner-status'], queryFn: get<{ partner_status?: string }>('/cabinet/referral/partner/status'), staleTime: 300_000 });
  const withdrawPart = partner.data?.partner_status === 'approved' && terms.data?.partner_section_visible !== false;
  const wd = useQuery({ queryKey: ['withdrawal-balance'], queryFn: get<Withdrawal>('/cabinet/referral/withdrawal/balance'), staleTime: 60_000, enabled: withdrawPart });
  const [filter, setFilter] = useState<Filter>('all');
  const [payout, setPayout] = useState(false);
  const [details, setDetails] = useState('');
  const [payoutError, setPayoutError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const percent = info.data?.commission_percent ?? terms.data?.commission_percent ?? 0;
  const earnings = earn.data?.items ?? [];
  const now = new Date();
  const bars = monthBars(earnings, now);
  const thisMonth = bars[5]!.sum;
  const link = info.data?.referral_link || info.data?.bot_referral_link || '';
  const bonus = terms.data?.first_topup_bonus_kopeks ?? 0;
  const friends = list.data?.items ?? [];
  const paying = friends.filter((r) => friendState(r) === 'paying').length;
  const shown = friends.filter((r) => filter === 'all' || friendState(r) === filter);
  const w = wd.data;
  const canWithdraw = withdrawPart && w?.is_withdrawal_enabled;
  const shareText = t('app.desktop.friends.shareText');

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(link);
      toast(t('app.desktop.friends.copied'));
    } catch {
      toast(t('app.desktop.sub.copyFailed'), 'error');
    }
  };
  const share = (kind: 'tg' | 'wa') => {
    const url =
      kind === 'tg'
        ? 'https://t.me/share/url?' + new URLSearchParams({ url: link, text: shareText }).toString()
        : 'https://wa.me/?' + new URLSearchParams({ text: shareText + ' ' + link }).toString();
    void openExternalLink(url).catch(() => undefined);
  };
  const sendPayout = async () => {
    if (!details.trim() || !w) return;
    setBusy(true);
    setPayoutError(null);
    try {
      await AccountApi.post('/cabinet/referral/withdrawal/create', { amount_kopeks: w.available_total, payment_details: details.trim() });
      setPayout(false);
      setDetails('');
      void qc.invalidateQueries({ queryKey: ['withdrawal-balance'] });
      toast(t('app.desktop.friends.payoutSent'));
    } catch (e) {
      const d = errorDetail(e);
      setPayoutError(typeof d === 'string' && d ? d : t('app.desktop.friends.payoutFailed'));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="orv-page-body" data-screen="friends">
      <h1 className="orv-page-title">{t('app.desktop.navItems.friends')}</h1>
      <p className="orv-lead">{percent > 0 ? t('app.desktop.friends.lead', { percent }) : t('app.desktop.friends.leadPlain')}</p>
      <div className="orv-grid">
        <div className="orv-card" data-card="earnings">
          <p className="orv-muted">{t('app.desktop.friends.earned')}</p>
          <div className="orv-huge tabular">{f.money(info.data?.total_earnings_kopeks ?? 0)}</div>
          {thisMonth > 0 && <p className="orv-muted">{t('app.desktop.friends.thisMonth', { amount: f.money(thisMonth) })}</p>}
          <div className="orv-chart">
            {bars.map((b) => (
              <div key={b.month.getTime()} className="orv-chart-col">
                <div className="orv-chart-bar" style={{ height: `${b.height}%` }} title={f.money(b.sum)} />
                <span>{formatMonth(b.month, f.lang)}</span>
              </div>
            ))}
          </div>
          {canWithdraw && w && (
            <div className="orv-row orv-top-gap">
              <span>{t('app.desktop.friends.canWithdraw', { amount: f.money(w.available_total) })}</span>
              <button
                type="button"
                className="orv-btn orv-btn-primary"
                disabled={!w.can_request || w.available_total <= 0}
                title={w.cannot_request_reason ?? undefined}
                onClick={() => setPayout(true)}
                data-withdraw
              >
                {t('app.desktop.friends.withdraw')}
              </button>
            </div>
          )}
        </div>
        <div className="orv-card" data-card="invite">
          <p>{bonus > 0 ? t('app.desktop.friends.inviteBonus', { bonus: f.money(bonus), percent }) : t('app.desktop.friends.invitePlain', { percent })}</p>
          {link && (
            <div className="orv-invite">
              <div className="orv-qr">
                <QRCodeSVG value={link} size={112} level="M" marginSize={0} />
              </div>
              <div className="orv-invite-side">
                <code className="orv-link">{withoutScheme(link)}</code>
                <div className="orv-row">
                  <button type="button" className="orv-btn orv-btn-primary" onClick={() => void copy()} data-copy-invite>
                    {t('app.desktop.sub.copy')}
                  </button>
                  <button type="button" className="orv-btn" onClick={() => share('tg')}>
                    Telegram
                  </button>
                  <button type="button" className="orv-btn" onClick={() => share('wa')}>
                    WhatsApp
                  </button>
                </div>
              </div>
            </div>
          )}
        </div>
      </div>
      <div className="orv-card" data-card="invited">
        <div className="orv-row">
          <h2>
            {t('app.desktop.friends.invited')}{' '}
            <span className="orv-muted">{t('app.desktop.friends.count', { count: info.data?.total_referrals ?? friends.length, paying })}</span>
          </h2>
          <div className="orv-chips">
            {(['all', 'paying', 'trial'] as const).map((k) => (
              <button key={k} type="button" className={`orv-chip orv-chip-small${filter === k ? ' is-on' : ''}`} onClick={() => setFilter(k)}>
                {t(`app.desktop.friends.filter.${k}`)}
              </button>
            ))}
          </div>
        </div>
        {list.isSuccess && friends.length === 0 && <p className="orv-muted">{t('app.desktop.friends.empty')}</p>}
        {friends.length > 0 && shown.length === 0 && <p className="orv-muted">{t('app.desktop.friends.emptyFilter')}</p>}
        {shown.map((r) => {
          const name = friendName(r);
          const st = friendState(r);
          const sum = earnedFrom(name, earnings);
          return (
            <div key={r.id} className="orv-device" data-friend={st}>
              <span className="orv-avatar">{(name ?? '?').slice(0, 1).toUpperCase()}</span>
              <div className="orv-device-main">
                <strong>{name ?? t('app.desktop.friends.noName')}</strong>
                <span className="orv-muted">
                  {t('app.desktop.friends.since', { date: f.date(r.created_at) })} ·{' '}
                  {t(`app.desktop.friends.state${st[0]!.toUpperCase()}${st.slice(1)}`)}
                </span>
              </div>
              {sum > 0 && <span className="tabular is-credit">+{f.money(sum)}</span>}
            </div>
          );
        })}
      </div>
      {payout && w && (
        <ConfirmDialog
          title={t('app.desktop.friends.payoutTitle', { amount: f.money(w.available_total) })}
          text={w.requisites_text || t('app.desktop.friends.payoutText')}
          confirmLabel={t('app.desktop.friends.withdraw')}
          cancelLabel={t('app.desktop.common.cancel')}
          busy={busy}
          onConfirm={() => void sendPayout()}
          onCancel={() => setPayout(false)}
        >
          <textarea className="orv-input" rows={3} placeholder={t('app.desktop.friends.payoutDetails')} value={details} onChange={(e) => setDetails(e.target.value)} data-payout-details />
          {payoutError && <p className="orv-error">{payoutError}</p>}
        </ConfirmDialog>
      )}
    </section>
  );
}
