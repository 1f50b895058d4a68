import { getStore } from '../state/store';
import { useWorkspace } from '../state/useWorkspace';
import { toast } from './toast';

const modeName = (m: string) => (m === 'auto' ? 'Autonomous' : m);

export function PermissionUpgradeDialog() {
  const request = useWorkspace((s) => s.permissionRequest);
  if (!request) return null;
  const st = getStore().getState;
  const decline = () => st().setPermissionRequest(null);
  const approve = () => {
    const mode = request.mode === 'auto' || request.mode === 'plan' || request.mode === 'ask' ? request.mode : 'auto';
    st().setPermissionRequest(null);
    st().setPermissionMode(mode);
    toast.success(`Switched to "${modeName(request.mode)}" mode — continuing`);
  };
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
