import { PagePlaceholder } from './PagePlaceholder';

export default function FriendsPage() {
  return <PagePlaceholder title="app.desktop.navItems.friends" />;
}
