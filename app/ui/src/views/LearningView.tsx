import { NotYetHere, ViewFrame } from './ViewFrame';

export default function LearningView() {
  return (
    <ViewFrame icon="🧠" title="Learning review" subtitle="What your employees learned">
      <NotYetHere what="The learning review" />
    </ViewFrame>
  );
}
