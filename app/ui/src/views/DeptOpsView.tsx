import { NotYetHere, ViewFrame } from './ViewFrame';

export default function DeptOpsView() {
  return (
    <ViewFrame icon="📊" title="Department operations" subtitle="Goals, budgets and reports per department">
      <NotYetHere what="Department operations" />
    </ViewFrame>
  );
}
