import { NotYetHere, ViewFrame } from './ViewFrame';

export default function AutomationView() {
  return (
    <ViewFrame icon="⏰" title="Scheduled" subtitle="Tasks your employees run on a schedule">
      <NotYetHere what="Scheduled tasks" />
    </ViewFrame>
  );
}
