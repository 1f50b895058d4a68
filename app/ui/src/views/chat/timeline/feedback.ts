// Rating an answer: the state restored from the back end's row and the texts sent with a rating.

export interface FeedbackState {
  rating: 0 | 1 | 5;
  submitted: boolean;
}

export const REASONS = ['Missed the point', 'Too verbose', 'Inaccurate', 'Poor formatting', 'Other'];

export function restoredFeedback(row: unknown): FeedbackState {
  const rating = row && typeof row === 'object' ? (row as { rating?: unknown }).rating : undefined;
  if (rating === 'down' || rating === 1) return { rating: 1, submitted: true };
  if (rating === 'up' || rating === 5) return { rating: 5, submitted: true };
  return { rating: 0, submitted: false };
}

// The detail sent with "Not helpful": "Reasons: …" and the typed text joined by "; ".
export function feedbackDetail(reasons: string[], typed: string): string | null {
  const parts = [reasons.length ? `Reasons: ${reasons.join(', ')}` : '', typed.trim()].filter(Boolean);
  return parts.length ? parts.join('; ') : null;
}

export interface VerifyReport {
  verdict: string;
  summary?: string;
  points?: { level: string; text: string }[];
  model?: string;
}

export const VERDICT_TITLES: Record<string, string> = { passed: 'Independent verification passed', flagged: 'Verification found issues' };
export const verdictTitle = (v: string) => VERDICT_TITLES[v] ?? 'Needs your double-check';
export const POINT_MARKS: Record<string, string> = { error: '●', warn: '▲', info: '·' };
