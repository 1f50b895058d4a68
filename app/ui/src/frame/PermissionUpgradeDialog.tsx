import { getStore } from '../state/store';
import { useWorkspace } from '../state/useWorkspace';

const modeName = (m: string) => (m === 'auto' ? 'Autonomous' : m);

export function PermissionUpgradeDialog() {
  const request = useWorkspace((s) => s.permissionRequest);
  if (!request) return null;
  const st = getStore().getState;
  const decline = () => st().rejectPermissionRequest();
  const approve = () => st().approvePermissionRequest();
  return (
    <div className="modal-backdrop" onMouseDown={decline}>
      <div className="modal" role="dialog" aria-label="Permission upgrade requested" onMouseDown={(e) => e.stopPropagation()}>
        <h2>Permission upgrade requested</h2>
        <p>The AI wants to switch to {modeName(request.mode)} mode to finish this task efficiently.</p>
        {request.reason && <p>Reason: {request.reason}</p>}
        <p className="muted">Approve to grant execution permission for this and following tasks. Decline to keep the current mode.</p>
        <div className="modal-actions">
          <button onClick={decline}>Decline</button>
          <button className="primary" onClick={approve}>
            Approve
          </button>
        </div>
      </div>
    </div>
  );
}
