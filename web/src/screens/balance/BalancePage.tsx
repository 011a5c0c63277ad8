// Balance, top-up, promo code and the latest operations.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { AccountApi } from '../../api/client';
import { errorDetail, useFormats } from '../../format/account';
import { openExternalLink } from '../../format/links';
import { cleanAmountInput, currencySign, formatMinor, isUsd, parseAmountMinor } from '../../format/money';
import { toast } from '../../ui/feedback';
import { txLabel, cleanDescription, defaultAmount, detailText, methodRange, orderOptions, promoErrorKey, quickAmounts, type PaymentMethod } from './rules';
import '../../ui/account.css';

interface Tx {
  id: number;
  created_at: string;
  type: string;
  description?: string | null;
  amount_kopeks: number;
}

const PER_PAGE = 6;

export default function BalancePage() {
  const { t } = useTranslation();
  const f = useFormats();
  const qc = useQueryClient();
  const usd = isUsd(f.wallet);
  const balance = useQuery({ queryKey: ['balance'], queryFn: () => AccountApi.get<{ balance_kopeks: number }>('/cabinet/balance'), staleTime: 15_000 });
  const methods = useQuery({
    queryKey: ['payment-methods', f.lang, f.wallet?.currency ?? 'RUB'],
    queryFn: () => AccountApi.get<PaymentMethod[]>('/cabinet/balance/payment-methods'),
    staleTime: 60_000,
  });
  const txs = useQuery({
    queryKey: ['transactions', 1, PER_PAGE],
    queryFn: () => AccountApi.get<{ items: Tx[]; total: number }>('/cabinet/balance/transactions', { params: { page: 1, per_page: PER_PAGE } }),
    staleTime: 15_000,
  });
  useEffect(() => {
    const onFocus = () => {
      void qc.invalidateQueries({ queryKey: ['balance'] });
      void qc.invalidateQueries({ queryKey: ['transactions'] });
    };
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [qc]);

  const available = useMemo(() => (methods.data ?? []).filter((m) => m.is_available), [methods.data]);
  const [methodId, setMethodId] = useState<string | null>(null);
  const method = available.find((m) => m.id === methodId) ?? available[0];
  const options = method?.options && method.options.length > 1 ? orderOptions(method.options) : [];
  const [optionId, setOptionId] = useState<string | null>(null);
  const [amount, setAmount] = useState('');
  const [payError, setPayError] = useState<string | null>(null);
  const [waiting, setWaiting] = useState<string | null>(null);

  const choose = (m: PaymentMethod) => {
    setMethodId(m.id);
    setOptionId(m.options && m.options.length > 1 ? orderOptions(m.options)[0]!.id : null);
    setAmount(String(defaultAmount(m, f.wallet) / 100));
    setPayError(null);
  };
  useEffect(() => {
    if (method && methodId === null) choose(method);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [method?.id]);

  const minor = parseAmountMinor(amount);
  const range = method ? methodRange(method, f.wallet) : { min: 0, max: 0 };
  const methodName = (m: PaymentMethod) => t(`app.desktop.balance.method.${m.id}`, { defaultValue: m.name ?? m.id });

  const pay = useMutation({
    mutationFn: async () => {
      if (!method) return;
      setPayError(null);
      if (!minor) throw new Error(t('balance.errors.enterAmount'));
      if (minor < range.min || minor > range.max) {
        throw new Error(t('balance.errors.amountRange', { min: formatMinor(range.min, f.wallet, f.lang), max: formatMinor(range.max, f.wallet, f.lang) }));
      }
      let url: string | undefined;
      if (method.id.includes('stars')) {
        url = (await AccountApi.post<{ invoice_url?: string }>('/cabinet/balance/stars-invoice', { amount_kopeks: minor })).invoice_url;
      } else {
        const body: Record<string, unknown> = usd
          ? { amount_minor: minor, currency: 'USD', payment_method: method.id }
          : { amount_kopeks: minor, payment_method: method.id };
        if (optionId) body.payment_option = optionId;
        body.language = f.lang || 'ru';
        url = (await AccountApi.post<{ payment_url?: string }>('/cabinet/balance/topup', body)).payment_url;
      }
      if (!url) throw new Error(t('balance.errors.noPaymentLink'));
      setWaiting(url);
      try {
        await openExternalLink(url);
      } catch {
        setPayError(t('app.desktop.balance.openFailed'));
      }
    },
    onError: (e) => {
      const d = errorDetail(e) as { code?: string } | undefined;
      if (d && typeof d === 'object' && !Array.isArray(d) && d.code === 'wallet_currency_changed') {
        void qc.invalidateQueries({ queryKey: ['wallet'] });
        void qc.invalidateQueries({ queryKey: ['payment-methods'] });
        setPayError(t('simpleMode.wallet.currencyChanged'));
        return;
      }
      if (d === undefined && !(e as { isAxiosError?: boolean }).isAxiosError) setPayError((e as Error).message);
      else setPayError(detailText(d) ?? t('simpleMode.topUpCreateError'));
    },
  });

  const [code, setCode] = useState('');
  const [promoError, setPromoError] = useState<string | null>(null);
  const promo = useMutation({
    mutationFn: () => AccountApi.post<{ success?: boolean; bonus_description?: string; message?: string; error?: string }>('/cabinet/promocode/activate', { code: code.trim() }),
    onSuccess: (r) => {
      if (r?.success === true) {
        setPromoError(null);
        toast(r.bonus_description || r.message || t('simpleMode.promoSuccess'));
        setCode('');
        for (const k of ['balance', 'subscription', 'transactions']) void qc.invalidateQueries({ queryKey: [k] });
      } else setPromoError(t(promoErrorKey(r)));
    },
    onError: (e) => setPromoError(t(promoErrorKey(null, errorDetail(e)))),
  });

  const sign = currencySign(f.wallet);
  const items = txs.data?.items ?? [];
  const more = (txs.data?.total ?? 0) - PER_PAGE;

  return (
    <section className="orv-page-body" data-screen="balance">
      <h1 className="orv-page-title">{t('app.shell.tabs.balance')}</h1>
      <div className="orv-grid">
        <div className="orv-card" data-card="balance">
          <p className="orv-muted">{t('app.desktop.balance.onBalance')}</p>
          <div className="orv-huge tabular" data-balance>
            {balance.data ? f.money(balance.data.balance_kopeks) : '…'}
          </div>
        </div>
        <div className="orv-card" data-card="promo">
          <h2>{t('app.desktop.balance.promoTitle')}</h2>
          <div className="orv-row">
            <input
              className="orv-input"
              maxLength={30}
              value={code}
              placeholder={t('app.desktop.balance.promoPlaceholder')}
              onChange={(e) => setCode(e.target.value)}
              onKeyDown={(e) => e.key === 'Enter' && code.trim() && promo.mutate()}
              data-promo
            />
            <button type="button" className="orv-btn" disabled={!code.trim() || promo.isPending} onClick={() => promo.mutate()}>
              {t('app.desktop.balance.apply')}
            </button>
          </div>
          {promoError && <p className="orv-error" data-promo-error>{promoError}</p>}
        </div>
      </div>
      <div className="orv-card" data-card="topup">
        <h2>{t('app.desktop.balance.topUp')}</h2>
        <div className="orv-chips">
          {available.map((m) => (
            <button key={m.id} type="button" className={`orv-chip${m.id === method?.id ? ' is-on' : ''}`} onClick={() => choose(m)} title={cleanDescription(t(`app.desktop.balance.methodHint.${m.id}`, { defaultValue: m.description ?? '' }))}>
              {methodName(m)}
            </button>
          ))}
        </div>
        {options.length > 0 && (
          <div className="orv-chips">
            {options.map((o) => (
              <button key={o.id} type="button" className={`orv-chip orv-chip-small${o.id === optionId ? ' is-on' : ''}`} onClick={() => setOptionId(o.id)}>
                {o.name}
              </button>
            ))}
          </div>
        )}
        <div className="orv-row">
          <div className="orv-amount">
            <input className="orv-input tabular" inputMode="decimal" value={amount} onChange={(e) => setAmount(cleanAmountInput(e.target.value))} data-amount />
            <span>{sign}</span>
          </div>
          {method &&
            quickAmounts(method, f.wallet).map((q) => (
              <button key={q} type="button" className="orv-chip orv-chip-small" onClick={() => setAmount(String(q / 100))}>
                {formatMinor(q, f.wallet, f.lang)}
              </button>
            ))}
        </div>
        <button type="button" className="orv-btn orv-btn-primary" disabled={!method || pay.isPending} onClick={() => pay.mutate()} data-pay>
          {minor ? t('app.desktop.balance.pay', { amount: formatMinor(minor, f.wallet, f.lang) }) : t('app.desktop.balance.topUp')}
        </button>
        {payError && <p className="orv-error" data-pay-error>{payError}</p>}
        {waiting && (
          <div className="orv-note" data-waiting>
            <span>{t('app.desktop.balance.waiting')}</span>
            <button type="button" className="orv-btn" onClick={() => void openExternalLink(waiting).catch(() => setPayError(t('app.desktop.balance.openFailed')))}>
              {t('app.desktop.balance.openAgain')}
            </button>
          </div>
        )}
      </div>
      <div className="orv-card" data-card="history">
        <h2>{t('app.desktop.balance.history')}</h2>
        {txs.isSuccess && items.length === 0 && <p className="orv-muted">{t('app.desktop.balance.historyEmpty')}</p>}
        <table className="orv-table">
          <tbody>
            {items.map((x) => {
              const credit = x.amount_kopeks > 0 || x.type === 'refund';
              return (
                <tr key={x.id}>
                  <td className="orv-muted">{f.date(x.created_at)}</td>
                  <td>{txLabel(x, t)}</td>
                  <td className={`tabular orv-amount-cell ${credit ? 'is-credit' : 'is-debit'}`}>
                    {(credit ? '+' : '−') + f.money(Math.abs(x.amount_kopeks))}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        {more > 0 && <p className="orv-muted">{t('app.desktop.balance.more', { count: more })}</p>}
      </div>
    </section>
  );
}
