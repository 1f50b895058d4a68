import { NotYetHere, ViewFrame } from './ViewFrame';

export default function BillingView() {
  return (
    <ViewFrame icon="💳" title="Billing & credits" subtitle="Plans, credits and transactions">
      <NotYetHere what="Billing" />
    </ViewFrame>
  );
}
