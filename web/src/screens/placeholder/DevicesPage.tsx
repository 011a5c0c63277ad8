import { PagePlaceholder } from './PagePlaceholder';

export default function DevicesPage() {
  return <PagePlaceholder title="app.desktop.navItems.devices" />;
}
