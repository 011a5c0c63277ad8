// A page whose screen is not built yet: its heading only.
import { useTranslation } from 'react-i18next';

export function PagePlaceholder({ title }: { title: string }) {
  const { t } = useTranslation();
  return (
    <section className="orv-page-body">
      <h1 className="orv-page-title">{t(title)}</h1>
    </section>
  );
}
