import { NotYetHere, ViewFrame } from './ViewFrame';

export default function MarketView() {
  return (
    <ViewFrame icon="🛍️" title="Agent market" subtitle="Hire expert employees">
      <NotYetHere what="The agent market" />
    </ViewFrame>
  );
}
