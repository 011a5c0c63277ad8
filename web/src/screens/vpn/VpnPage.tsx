import { useTranslation } from 'react-i18next';
import { dotTone, useVpnView } from '../../vpn/vpnView';

export default function VpnPage() {
  const { t } = useTranslation();
  const view = useVpnView((s) => s.view);
  return (
    <section className="orv-page-body orv-vpn-page">
      <div className={'orv-vpn-status tone-' + dotTone(view)}>{t('app.vpn.status.' + view)}</div>
    </section>
  );
}
