// "Distill your capability": a real task record becomes a capability profile, which the creator
// refines and submits to the Agent Market with its listing details.
import { useCallback, useEffect, useState } from 'react';
import { submitMarketAgent } from '../../api/creator';
import { distillFromSession } from '../../capability/distill';
import type { CapabilityProfile } from '../../capability/profile';
import { loadTaskRecords, recordLabel, type TaskRecord } from '../../creator/records';
import { addStep, buildSubmission, publishableSamples, removeStep, type ListingForm } from '../../creator/rules';
import { toast } from '../../state/toast';
import { errorMessage } from '../../platform/log';
import { useWorkspace } from '../../state/useWorkspace';

export function PublishBlock() {
  const user = useWorkspace((s) => s.user);
  const agents = useWorkspace((s) => s.agents);
  const [records, setRecords] = useState<TaskRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState('');
  const [chosen, setChosen] = useState('');
  const [distilling, setDistilling] = useState(false);
  const [error, setError] = useState('');
  const [profile, setProfile] = useState<CapabilityProfile | null>(null);
  const [editing, setEditing] = useState(false);
  const [listing, setListing] = useState<ListingForm | null>(null);
  const [submitting, setSubmitting] = useState(false);

  const refresh = useCallback(async () => {
    setLoading(true);
    setLoadError('');
    try {
      setRecords(await loadTaskRecords());
    } catch (e) {
      setLoadError(errorMessage(e) || "Couldn't read task records (make sure the AI engine is running)");
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void refresh();
  }, [refresh]);

  const distill = async () => {
    const record = records.find((r) => r.id === chosen);
    if (!record) {
      setError('Pick a task record from real work first');
      return;
    }
    setError('');
    setDistilling(true);
    try {
      const industry = agents.find((a) => a.id === record.agentId)?.industry;
      const locked = industry && industry !== 'general' ? industry : null;
      const p = await distillFromSession(record.id, user?.name || user?.email || '', locked);
      setProfile(p);
      setEditing(false);
      setListing(null);
      toast.success(`Capability "${p.meta.name}" distilled (${p.samples.length} real samples)`);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setDistilling(false);
    }
  };

  const openListing = () => profile && setListing({ jobTitle: profile.meta.name, displayName: user?.name ?? '', fee: '29', tags: profile.meta.category, prompts: '' });

  const submit = async () => {
    if (!profile || !listing) return;
    const built = buildSubmission(profile, listing, Date.now());
    if (!built.ok) {
      setError(built.error);
      return;
    }
    setError('');
    setSubmitting(true);
    const r = await submitMarketAgent(built.body);
    setSubmitting(false);
    if (r.ok) {
      toast.success("Submitted for review! It'll be listed in the Agent Market once approved.");
      setListing(null);
      setEditing(false);
      setProfile(null);
    } else setError(r.error);
  };

  const patch = (p: Partial<CapabilityProfile>) => setProfile((old) => (old ? { ...old, ...p } : old));
  const locked = profile?.meta.lockedDomain;
  return (
    <section className="billing-section publish-block">
      <h2> Distill your capability (generate a publishable employee from real task records)</h2>
      <p className="muted small">Pick a record of real work: it is distilled into a capability profile — role, workflow, decision rules — carrying real samples of what was done.</p>
      <div className="choice-row">
        <select aria-label="Task record" value={chosen} onChange={(e) => setChosen(e.target.value)}>
          <option value="">{loading ? 'Loading task records…' : 'Select a task record from real work'}</option>
          {records.map((r) => (
            <option key={r.id} value={r.id}>
              {recordLabel(r)}
            </option>
          ))}
        </select>
        <button type="button" disabled={loading} onClick={() => void refresh()}>
          {loading ? 'Refreshing…' : '↻ Refresh task records'}
        </button>
        <button type="button" className="primary" disabled={distilling} onClick={() => void distill()}>
          {distilling ? 'Distilling…' : 'Start distilling'}
        </button>
      </div>
      {loadError && <p className="error-line">{loadError}</p>}
      {error && <p className="error-line publish-error">{error}</p>}
      {profile && (
        <div className="profile-card note-box">
          <div>
            <strong className="profile-name"> {profile.meta.name}</strong>{' '}
            <span className="badge" title={locked ? `Domain locked: distilled from your real "${locked}" tasks — cross-domain listing isn't allowed` : undefined}>
              {locked ? '🔒 ' : ''}
              {profile.meta.category}
            </span>
          </div>
          {locked && (
            <p className="muted small">
              Domain locked to "{profile.meta.category}" — the domain you've actually worked in ({locked}). Agents must be built on real capability; cross-domain listing isn't allowed.
            </p>
          )}
          <p className="profile-description">{profile.meta.description}</p>
          <div className="history-summary">
            <span>Real samples {profile.samples.length}</span>
            <span>Workflow steps {profile.workflow.length}</span>
            <span>Decision rules {profile.rules.length}</span>
          </div>
          {!listing && (
            <button type="button" className="link" onClick={() => setEditing(!editing)}>
              {editing ? 'Collapse editor (publish with current content)' : 'Refine capability profile (role / workflow / rules)'}
            </button>
          )}
          {editing && !listing && (
            <div className="profile-editor">
              <label className="field-label">Role definition (first person — what this role is good at)</label>
              <textarea rows={3} value={profile.role} onChange={(e) => patch({ role: e.target.value })} />
              <label className="field-label">Standard workflow (edit each step's action / tool / rationale)</label>
              {profile.workflow.map((w, i) => (
                <div key={i} className="step-block" data-step={w.step}>
                  <span className="step-no">#{w.step}</span>
                  <input placeholder="What this step does" value={w.action} onChange={(e) => patch({ workflow: profile.workflow.map((x, j) => (j === i ? { ...x, action: e.target.value } : x)) })} />
                  <input placeholder="Tool (optional)" value={w.tool ?? ''} onChange={(e) => patch({ workflow: profile.workflow.map((x, j) => (j === i ? { ...x, tool: e.target.value } : x)) })} />
                  <input placeholder="Why (optional)" value={w.rationale ?? ''} onChange={(e) => patch({ workflow: profile.workflow.map((x, j) => (j === i ? { ...x, rationale: e.target.value } : x)) })} />
                  <button type="button" className="icon-btn step-delete" title="Delete step" onClick={() => patch({ workflow: removeStep(profile.workflow, i) })}>
                    ✕
                  </button>
                </div>
              ))}
              <button type="button" className="link" onClick={() => patch({ workflow: addStep(profile.workflow) })}>
                + Add a step
              </button>
              <label className="field-label">Decision rules (when X happens, do Y)</label>
              {profile.rules.map((r, i) => (
                <div key={i} className="rule-block">
                  <input placeholder="When" value={r.condition} onChange={(e) => patch({ rules: profile.rules.map((x, j) => (j === i ? { ...x, condition: e.target.value } : x)) })} />
                  <input placeholder="Do" value={r.action} onChange={(e) => patch({ rules: profile.rules.map((x, j) => (j === i ? { ...x, action: e.target.value } : x)) })} />
                  <button type="button" className="icon-btn" title="Delete rule" onClick={() => patch({ rules: profile.rules.filter((_, j) => j !== i) })}>
                    ✕
                  </button>
                </div>
              ))}
              <button type="button" className="link" onClick={() => patch({ rules: [...profile.rules, { condition: '', action: '' }] })}>
                + Add a rule
              </button>
              <p className="muted small">Edits here update the published capability profile — the AI follows them after hiring.</p>
            </div>
          )}
          {!listing ? (
            <button type="button" className="primary" onClick={openListing}>
               Publish to Agent Market
            </button>
          ) : (
            <div className="listing-form">
              <h3>Listing details (pre-filled, editable)</h3>
              <label className="field-label">Job title (card heading)</label>
              <input name="job_title" value={listing.jobTitle} onChange={(e) => setListing({ ...listing, jobTitle: e.target.value })} />
              <label className="field-label">Display name (optional)</label>
              <input name="display_name" value={listing.displayName} onChange={(e) => setListing({ ...listing, displayName: e.target.value })} />
              <label className="field-label">Advisory fee ($/mo, min $9.9)</label>
              <input name="fee" type="number" step={0.1} value={listing.fee} onChange={(e) => setListing({ ...listing, fee: e.target.value })} />
              <label className="field-label">Skill tags (comma-separated, max 3)</label>
              <input name="tags" placeholder="e.g. Amazon product research, competitor analysis, data research" value={listing.tags} onChange={(e) => setListing({ ...listing, tags: e.target.value })} />
              <label className="field-label">Suggested prompts (one per line, max 3, optional)</label>
              <textarea name="prompts" rows={3} value={listing.prompts} onChange={(e) => setListing({ ...listing, prompts: e.target.value })} />
              <p className="muted small">Ships with {publishableSamples(profile).length} real samples (your moat — visible to buyers)</p>
              <ul className="sample-review">
                {profile.samples.map((smp, i) =>
                  publishableSamples({ ...profile, samples: [smp] }).length ? (
                    <li key={i} className="sample-row">
                      <div className="history-main">
                        <strong>{smp.purpose}</strong>
                        <span className="muted small">{smp.inputSummary}</span>
                        <span className="muted small">{smp.outputSummary}</span>
                      </div>
                      <button type="button" className="icon-btn sample-remove" title="Leave this sample out" onClick={() => patch({ samples: profile.samples.filter((_, j) => j !== i) })}>
                        ✕
                      </button>
                    </li>
                  ) : (
                    <li key={i} className="sample-row muted small sample-withheld">
                      {smp.purpose} — left out: it contains sensitive content
                    </li>
                  ),
                )}
              </ul>
              <div className="choice-row">
                <button type="button" className="primary" disabled={submitting} onClick={() => void submit()}>
                  {submitting ? 'Submitting…' : 'Submit for review'}
                </button>
                <button type="button" onClick={() => setListing(null)}>
                  Cancel
                </button>
              </div>
            </div>
          )}
        </div>
      )}
    </section>
  );
}
