// The file changes a shown permission request would make, as diff cards with Reject and Accept,
// above the permission bar.
import { useMemo } from 'react';
import { getStore } from '../../../state/store';
import { useWorkspace } from '../../../state/useWorkspace';
import { DiffCard } from '../timeline/DiffCard';
import { extractDiffsFromMetadata } from '../../../chat/diffs';

export function PendingChanges() {
  const pending = useWorkspace((s) => s.pendingPermission);
  const diffs = useMemo(() => (pending ? extractDiffsFromMetadata(pending.metadata, pending.patterns) : []), [pending]);
  if (!pending || diffs.length === 0) return null;
  const reply = (r: 'once' | 'reject') => void getStore().getState().respondPermission(r);
  return (
    <div className="pending-changes" data-request-id={pending.requestId}>
      {diffs.map((d, i) => (
        <DiffCard key={`${pending.requestId}-${i}`} diff={d} onAccept={() => reply('once')} onReject={() => reply('reject')} />
      ))}
    </div>
  );
}
