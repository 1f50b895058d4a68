// The vendor's skill catalogue: the listing, a package's download, and its installation by the back
// end's install_skill_zip. Also the row figures the Discover tab shows.
import { authHeaders } from '../api/auth';
import { httpFetch } from '../api/http';
import { errorMessage } from '../platform/log';
import { apiBase, vendorOrigin } from '../platform/vendor';
import { skillBackend } from './backend';
import type { ManagerResult } from './manager';
import { slugifySkillName } from './names';

export interface RemoteSkill {
  ref: string;
  slug: string;
  name: string;
  version: string;
  summary: string;
  downloads: number;
  rating: number;
  stars: number;
  namespace: string;
}

export interface RemoteCategory {
  slug: string;
  name: string;
}

export interface RemoteCatalog {
  items: RemoteSkill[];
  total: number;
  page: number;
  size: number;
  categories: RemoteCategory[];
}

export type CatalogSort = 'score' | 'downloads' | 'stars' | 'newest';

export interface CatalogQuery {
  q?: string;
  label?: string;
  sort?: CatalogSort;
  page?: number;
  size?: number;
}

// The catalogue's own web site (opened in the system browser).
export function catalogSiteUrl(): string {
  return `${vendorOrigin()}/skills`;
}

const text = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
const num = (v: unknown) => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 0;
};

// One catalogue item as the interface keeps it; items without a slug are dropped.
function remoteSkillOf(v: unknown): RemoteSkill | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const slug = text(o.slug);
  const namespace = text(o.namespace);
  if (!slug) return null;
  return {
    ref: text(o.ref) || (namespace ? `${namespace}/${slug}` : slug),
    slug,
    name: text(o.name) || slug,
    version: text(o.version),
    summary: text(o.summary),
    downloads: num(o.downloads),
    rating: num(o.rating),
    stars: num(o.stars),
    namespace,
  };
}

function categoriesOf(v: unknown): RemoteCategory[] {
  if (!Array.isArray(v)) return [];
  return v.flatMap((c) => {
    if (!c || typeof c !== 'object') return [];
    const o = c as Record<string, unknown>;
    const slug = text(o.slug);
    return slug ? [{ slug, name: text(o.name) || slug }] : [];
  });
}

// GET the catalogue; null when the vendor fails or is out of reach.
export async function fetchRemoteCatalog(query: CatalogQuery = {}, signal?: AbortSignal): Promise<RemoteCatalog | null> {
  const params = new URLSearchParams();
  if (query.q) params.set('q', query.q);
  if (query.label) params.set('label', query.label);
  if (query.sort) params.set('sort', query.sort);
  if (query.page !== undefined && query.page !== null) params.set('page', String(query.page));
  if (query.size !== undefined && query.size !== null) params.set('size', String(query.size));
  const qs = params.toString();
  try {
    const r = await httpFetch(`${apiBase()}/skills/remote/catalog${qs ? `?${qs}` : ''}`, { headers: authHeaders(), signal });
    if (!r.ok) {
      console.warn(`[skill-market] catalog HTTP ${r.status}`);
      return null;
    }
    const body = (await r.json()) as Record<string, unknown> | null;
    const items = Array.isArray(body?.items) ? body.items.map(remoteSkillOf).filter((s): s is RemoteSkill => s !== null) : [];
    return {
      items,
      total: num(body?.total) || items.length,
      page: num(body?.page),
      size: num(body?.size) || 20,
      categories: categoriesOf(body?.categories),
    };
  } catch (e) {
    console.warn(`[skill-market] catalog 失败: ${errorMessage(e)}`);
    return null;
  }
}

// A package's bytes; no time-out (packages can be large and links slow).
export async function downloadRemoteSkill(namespace: string, slug: string): Promise<Uint8Array> {
  const r = await httpFetch(`${apiBase()}/skills/remote/download?ns=${encodeURIComponent(namespace)}&slug=${encodeURIComponent(slug)}`, {
    headers: authHeaders(),
    timeout: 0,
  });
  if (!r.ok) throw new Error(`Download failed (HTTP ${r.status})`);
  return new Uint8Array(await r.arrayBuffer());
}

export async function installRemoteSkill(workDir: string | null, ref: string, slug?: string): Promise<ManagerResult & { name?: string }> {
  if (!workDir || !skillBackend().available()) return { ok: false, error: 'Environment unavailable' };
  if (!ref.includes('/')) return { ok: false, error: 'Invalid skillRef format (expected namespace/slug)' };
  const cut = ref.indexOf('/');
  const namespace = ref.slice(0, cut).trim();
  const refSlug = ref.slice(cut + 1).trim();
  if (!namespace || !refSlug) return { ok: false, error: 'Failed to parse skillRef' };
  try {
    const bytes = await downloadRemoteSkill(namespace, refSlug);
    if (!bytes.length) throw new Error('Downloaded ZIP is empty');
    const target = slugifySkillName(slug?.trim() ? slug : refSlug);
    await skillBackend().installZip(workDir, target, bytes);
    console.info(`[skill-manager] Installed remote skill: ${target} (from ${ref})`);
    return { ok: true, name: target };
  } catch (e) {
    return { ok: false, error: `Installation failed: ${errorMessage(e)}` };
  }
}

// 12,345 → "1.2w", 1,234 → "1.2k", smaller counts as they are.
export function formatDownloads(n: number): string {
  if (!Number.isFinite(n) || n < 0) return '0';
  if (n >= 10_000) return `${(n / 10_000).toFixed(1)}w`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}k`;
  return String(Math.round(n));
}

// The rating with one decimal when there is one, else the star count.
export function ratingLabel(s: Pick<RemoteSkill, 'rating' | 'stars'>): string {
  return s.rating > 0 ? s.rating.toFixed(1) : String(s.stars);
}
