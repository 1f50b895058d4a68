import { NotYetHere, ViewFrame } from './ViewFrame';

export default function RosterView() {
  return (
    <ViewFrame icon="👥" title="Employees" subtitle="Your AI staff">
      <NotYetHere what="The employee roster" />
    </ViewFrame>
  );
}
