import { PagePlaceholder } from './PagePlaceholder';

export default function ProfilePage() {
  return <PagePlaceholder title="app.shell.tabs.profile" />;
}
