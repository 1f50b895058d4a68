// A tool step's detail as the turn driver writes it (JSON text): what the step list shows.
export interface ToolDetail {
  tool?: string;
  input?: unknown;
  output?: unknown;
  status?: string;
  liveOutput?: string;
}

export function parseDetail(detail: string | undefined): ToolDetail | null {
  if (!detail) return null;
  try {
    const v = JSON.parse(detail) as unknown;
    return v && typeof v === 'object' ? (v as ToolDetail) : null;
  } catch {
    return null;
  }
}
