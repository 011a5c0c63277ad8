// Joining two accounts: both sides side by side, the subscription to keep, and the merge.
import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { AccountApi } from '../api/client';
import { attachDevice, SERVER_LIST_CACHE_KEY, useAuthStore, type User } from '../auth/authStore';
import { errorDetail, useFormats } from '../format/account';
import { formatDate } from '../format/money';
import { local } from '../lib/storage';
import { registerBackHandler } from '../platform/back';
import { TitleBar } from '../shell/TitleBar';
import { Spinner } from '../ui/Spinner';
import {
  hasAnySubscription,
  initialKeep,
  mergeDisplayName,
  mergePreview,
  methodNames,
  subscriptionLine,
  type MergeAccount,
} from './rules';
import '../ui/account.css';
import './signin.css';

// A name inside a sentence keeps its own direction ("@anna" in Arabic text).
const isolate = (s: string) => '\u2068' + s + '\u2069';

type Preview = { primary: MergeAccount; secondary: MergeAccount };

export function MergeScreen({ token, onDone, onCancel }: { token: string; onDone(): void; onCancel(): void }) {
  const { t, i18n } = useTranslation();
  const qc = useQueryClient();
  const [preview, setPreview] = useState<Preview | null>(null);
  const [failure, setFailure] = useState<'previewFailed' | 'noData' | null>(null);
  const [keep, setKeep] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const busyRef = useRef(false);
  busyRef.current = busy;

  useEffect(() => {
    let alive = true;
    setPreview(null);
    setFailure(null);
    AccountApi.get(`/cabinet/auth/merge/${encodeURIComponent(token)}`).then(
      (answer) => {
        if (!alive) return;
        const p = mergePreview(answer);
        if (!p) return setFailure('noData');
        setPreview(p);
        setKeep(initialKeep(p.primary, p.secondary));
      },
      () => alive && setFailure('previewFailed'),
    );
    return () => {
      alive = false;
    };
  }, [token]);

  useEffect(
    () =>
      registerBackHandler(() => {
        if (!busyRef.current) onCancel();
        return true;
      }),
    [onCancel],
  );

  const submit = async () => {
    if (!preview || busy) return;
    setBusy(true);
    setError(null);
    try {
      const r = await AccountApi.post<{ access_token?: string; refresh_token?: string; user?: User }>(
        `/cabinet/auth/merge/${encodeURIComponent(token)}`,
        { keep_subscription_from: keep ?? preview.primary.id },
      );
      const store = useAuthStore.getState();
      if (r?.access_token && r.refresh_token) store.setTokens(r.access_token, r.refresh_token);
      if (r?.user) store.setUser(r.user);
      await attachDevice();
      qc.clear();
      local.remove('orv-query-cache');
      local.remove(SERVER_LIST_CACHE_KEY);
      await store.refreshUser();
      onDone();
    } catch (e) {
      const detail = errorDetail(e);
      setError(typeof detail === 'string' && detail ? detail : t('app.merge.errors.mergeFailed'));
      setBusy(false);
    }
  };

  const date = (v: string) => formatDate(v, i18n.language);
  const tt = (k: string, v?: Record<string, unknown>) => t(k, v ?? {});

  return (
    <div className="orv-gate-screen" data-screen="merge">
      <TitleBar />
      <div className="orv-signin-scroll">
        <div className="orv-merge">
          <h1>{t('app.merge.title')}</h1>
          {!preview && !failure && (
            <div className="orv-merge-loading">
              <Spinner />
              <p className="orv-muted">{t('app.merge.loading')}</p>
            </div>
          )}
          {failure && (
            <div className="orv-card" data-merge-failed>
              <p className="orv-error">{t(failure === 'noData' ? 'app.merge.noData' : 'app.merge.errors.previewFailed')}</p>
              <button type="button" className="orv-btn" onClick={onCancel}>
                {t('app.merge.back')}
              </button>
            </div>
          )}
          {preview && (
            <>
              <p className="orv-muted orv-merge-intro">{t('app.merge.intro')}</p>
              <div className="orv-merge-cards">
                <AccountCard title={t('app.merge.currentTitle')} account={preview.primary} side="current" t={tt} date={date} />
                <AccountCard title={t('app.merge.foundTitle')} account={preview.secondary} side="found" t={tt} date={date} />
              </div>
              {hasAnySubscription(preview.primary, preview.secondary) && (
                <fieldset className="orv-card orv-merge-keep" disabled={busy}>
                  <legend>{t('app.merge.keepTitle')}</legend>
                  {[preview.primary, preview.secondary].map((a) => (
                    <label key={a.id} className={'orv-merge-option' + (keep === a.id ? ' is-on' : '')}>
                      <input type="radio" name="keep" checked={keep === a.id} onChange={() => setKeep(a.id)} data-keep={a.id} />
                      <span>
                        <strong>{t('app.merge.keepOption', { name: isolate(mergeDisplayName(a, 'found', tt)) })}</strong>
                        <span className="orv-muted">{subscriptionLine(a.subscription, tt, date)}</span>
                      </span>
                    </label>
                  ))}
                </fieldset>
              )}
              {error && (
                <p className="orv-error" role="alert" data-error>
                  {error}
                </p>
              )}
              <div className="orv-merge-actions">
                <button type="button" className="orv-btn" onClick={onCancel} disabled={busy} data-merge-cancel>
                  {t('app.merge.cancel')}
                </button>
                <button type="button" className="orv-btn orv-btn-primary" onClick={() => void submit()} disabled={busy} data-merge-submit>
                  {busy ? '…' : t('app.merge.submit')}
                </button>
              </div>
            </>
          )}
          {!preview && !failure && (
            <div className="orv-merge-actions">
              <button type="button" className="orv-btn" onClick={onCancel}>
                {t('app.merge.cancel')}
              </button>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}

function AccountCard(p: {
  title: string;
  account: MergeAccount;
  side: 'current' | 'found';
  t: (k: string, v?: Record<string, unknown>) => string;
  date: (v: string) => string;
}) {
  const a = p.account;
  const { money } = useFormats();
  const methods = methodNames(a.auth_methods, p.t);
  return (
    <section className="orv-card orv-merge-card" data-side={p.side}>
      <p className="orv-merge-card-title">{p.title}</p>
      <h2>
        <bdi>{mergeDisplayName(a, p.side, p.t)}</bdi>
      </h2>
      <p className="orv-muted">{p.t('app.merge.id', { id: a.id })}</p>
      <p>
        {p.t('app.merge.balance')}{' '}
        <bdi className="tabular" dir="ltr">
          {money(a.balance_kopeks)}
        </bdi>
      </p>
      <p>{subscriptionLine(a.subscription, p.t, p.date)}</p>
      {p.side === 'found' && methods.length > 0 && (
        <div className="orv-chips">
          {methods.map((m) => (
            <span key={m} className="orv-chip orv-chip-small">
              {m}
            </span>
          ))}
        </div>
      )}
    </section>
  );
}
