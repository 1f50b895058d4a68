import { NotYetHere, ViewFrame } from './ViewFrame';

export default function MyContentView() {
  return (
    <ViewFrame icon="🗂️" title="Artifacts" subtitle="Files and documents your employees produced">
      <NotYetHere what="The artifacts list" />
    </ViewFrame>
  );
}
