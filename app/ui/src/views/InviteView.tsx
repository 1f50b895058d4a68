import { NotYetHere, ViewFrame } from './ViewFrame';

export default function InviteView() {
  return (
    <ViewFrame icon="🎁" title="Invite & Earn" subtitle="Invite friends and earn credits">
      <NotYetHere what="Invitations" />
    </ViewFrame>
  );
}
