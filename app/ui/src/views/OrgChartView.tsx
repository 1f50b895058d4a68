import { NotYetHere, ViewFrame } from './ViewFrame';

export default function OrgChartView() {
  return (
    <ViewFrame icon="🏢" title="Org chart" subtitle="Departments and who reports to whom">
      <NotYetHere what="The org chart" />
    </ViewFrame>
  );
}
