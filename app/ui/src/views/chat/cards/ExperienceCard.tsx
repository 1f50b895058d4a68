// The offer to keep a market employee's session as its experience (after a turn with at least
// three tool calls).
import { useEffect, useState } from 'react';
import { getStore } from '../../../state/store';
import { useWorkspace } from '../../../state/useWorkspace';
import { saveExperience } from '../seams';

export const EXPERIENCE_CLOSE_MS = 2500;

export function ExperienceCard() {
  const offer = useWorkspace((s) => s.pendingFlywheelEnhance);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const key = offer ? `${offer.ocSessionId}|${offer.agentId}` : '';
  useEffect(() => {
    setSaved(null);
    setError(null);
  }, [key]);
  useEffect(() => {
    if (saved === null) return;
    const t = setTimeout(() => getStore().getState().patch({ pendingFlywheelEnhance: null }), EXPERIENCE_CLOSE_MS);
    return () => clearTimeout(t);
  }, [saved]);
  if (!offer) return null;
  const later = () => getStore().getState().patch({ pendingFlywheelEnhance: null });
  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      const r = await saveExperience(offer.ocSessionId, offer.agentId);
      if (r.ok) setSaved(r.newSamples);
      else setError(r.error || 'Failed to save experience');
    } catch (e) {
      setError((e instanceof Error && e.message) || 'Failed to save experience');
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="experience-card">
      <div className="experience-title">Help it learn your work</div>
      {saved !== null ? (
        <div className="experience-saved">
          Saved {saved} new samples for {offer.agentName} — it will keep getting better at your work
        </div>
      ) : (
        <>
          <div>
            Your employee <strong>{offer.agentName}</strong> just completed <strong>{offer.toolCallCount}</strong> actions for you. Save this session as its experience?
          </div>
          <div className="muted small">
            After saving, the real steps from this session become its experience — the next boss who hires it gets the same know-how. <strong>It gets stronger with use</strong> — something static marketplace agents can't do.
          </div>
          {error && <div className="error-line">{error}</div>}
          <div className="experience-actions">
            <button type="button" onClick={later}>
              Later
            </button>
            <button type="button" className="primary" disabled={saving} onClick={save}>
              {saving ? 'Saving…' : error ? 'Retry' : 'Save experience'}
            </button>
          </div>
        </>
      )}
    </div>
  );
}
