import { PagePlaceholder } from './PagePlaceholder';

export default function SubscriptionPage() {
  return <PagePlaceholder title="app.shell.tabs.subscription" />;
}
