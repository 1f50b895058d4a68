import { NotYetHere, ViewFrame } from './ViewFrame';

export default function CreatorCenterView() {
  return (
    <ViewFrame icon="🎨" title="Creator Center" subtitle="Publish your own employees">
      <NotYetHere what="The creator center" />
    </ViewFrame>
  );
}
