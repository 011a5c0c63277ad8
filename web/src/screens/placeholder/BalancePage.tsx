import { PagePlaceholder } from './PagePlaceholder';

export default function BalancePage() {
  return <PagePlaceholder title="app.shell.tabs.balance" />;
}
