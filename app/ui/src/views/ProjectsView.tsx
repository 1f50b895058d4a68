import { NotYetHere, ViewFrame } from './ViewFrame';

export default function ProjectsView() {
  return (
    <ViewFrame icon="📁" title="Projects" subtitle="Group conversations, notes and experts by project">
      <NotYetHere what="Projects" />
    </ViewFrame>
  );
}
