// The language picker: a modal with a search field and a grid of the offered languages.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { registerBackHandler } from '../platform/back';
import { IconCheck, IconClose, IconSearch } from '../ui/icons';
import { flagEmoji, matchesLanguage } from './languages';
import { useLanguages } from './useLanguages';

export function LanguageSheet({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const { languages, currentCode, select } = useLanguages();
  const [query, setQuery] = useState('');
  const search = useRef<HTMLInputElement>(null);
  const shown = useMemo(() => languages.filter((l) => matchesLanguage(l, query)), [languages, query]);

  useEffect(() => {
    search.current?.focus();
    const body = document.body;
    const overflow = body.style.overflow;
    body.style.overflow = 'hidden';
    const unregister = registerBackHandler(() => {
      onClose();
      return true;
    });
    return () => {
      body.style.overflow = overflow;
      unregister();
    };
  }, [onClose]);

  return (
    <div className="orv-overlay" role="presentation">
      <div className="orv-backdrop" data-orv-backdrop onClick={onClose} />
      <section className="orv-sheet orv-lang-sheet" role="dialog" aria-modal="true" aria-labelledby="orv-lang-title">
        <header className="orv-sheet-head">
          <h2 id="orv-lang-title">{t('simpleMode.language.title', 'Язык')}</h2>
          <button type="button" className="orv-icon-button" onClick={onClose} aria-label={t('common.close', 'Закрыть')}>
            <IconClose />
          </button>
        </header>
        <label className="orv-search">
          <IconSearch />
          <input
            ref={search}
            type="search"
            value={query}
            placeholder={t('simpleMode.language.search', 'Поиск языка')}
            aria-label={t('simpleMode.language.search', 'Поиск языка')}
            onChange={(e) => setQuery(e.target.value)}
          />
        </label>
        {shown.length === 0 ? (
          <p className="orv-empty">{t('simpleMode.language.empty', 'Ничего не найдено')}</p>
        ) : (
          <ul className="orv-lang-grid">
            {shown.map((l) => {
              const current = l.code === currentCode;
              return (
                <li key={l.code}>
                  <button
                    type="button"
                    className={'orv-lang-item' + (current ? ' is-current' : '')}
                    aria-pressed={current}
                    lang={l.code}
                    onClick={() => {
                      void select(l.code);
                      onClose();
                    }}
                  >
                    <span className="orv-flag" aria-hidden>
                      {flagEmoji(l.flag)}
                    </span>
                    <span className="orv-lang-names">
                      <span className="orv-lang-native">{l.nativeName}</span>
                      <span className="orv-lang-english" lang="en">
                        {l.englishName}
                      </span>
                    </span>
                    {current && <IconCheck className="orv-lang-check" />}
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </section>
    </div>
  );
}
