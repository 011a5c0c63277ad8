// The window's own title bar: a drag region with minimise, maximise and close on Linux and
// Windows (macOS draws its own).
import { useTranslation } from 'react-i18next';
import type { MouseEvent } from 'react';
import { scriptApi } from '../platform/bridge';
import { IconClose, IconMaximize, IconMinimize } from '../ui/icons';

const win = () => scriptApi()?.window;

export function startDrag(e: MouseEvent): void {
  if (e.button !== 0 || e.detail > 1) return;
  if ((e.target as HTMLElement).closest('button, a, input, [data-no-drag]')) return;
  void win()?.startDragging().catch(() => undefined);
}

export function TitleBar() {
  const { t } = useTranslation();
  const os = document.documentElement.dataset.os;
  return (
    <header
      className="orv-titlebar"
      onMouseDown={startDrag}
      onDoubleClick={(e) => {
        if ((e.target as HTMLElement).closest('button')) return;
        void win()?.toggleMaximize().catch(() => undefined);
      }}
    >
      <div className="orv-titlebar-fill" />
      {os !== 'macos' && (
        <div className="orv-window-buttons">
          <button type="button" aria-label={t('app.desktop.window.minimize')} title={t('app.desktop.window.minimize')}
            onClick={() => void win()?.minimize().catch(() => undefined)}>
            <IconMinimize />
          </button>
          <button type="button" aria-label={t('app.desktop.window.maximize')} title={t('app.desktop.window.maximize')}
            onClick={() => void win()?.toggleMaximize().catch(() => undefined)}>
            <IconMaximize />
          </button>
          <button type="button" className="is-close" aria-label={t('app.desktop.window.close')} title={t('app.desktop.window.close')}
            onClick={() => void win()?.close().catch(() => undefined)}>
            <IconClose />
          </button>
        </div>
      )}
    </header>
  );
}
