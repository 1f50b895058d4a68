// "Discover": the vendor's skill catalogue (search, sort, categories, one-click install) and the
// advanced imports from a SKILL.md link or a local ZIP package.
import { useCallback, useEffect, useRef, useState } from 'react';
import { toast } from '../../state/toast';
import { openDialog } from '../../platform/dialog';
import { catalogSiteUrl, fetchRemoteCatalog, formatDownloads, installRemoteSkill, ratingLabel, type CatalogSort, type RemoteCatalog, type RemoteSkill } from '../../skills/catalog';
import { importSkillFromUrl, importSkillFromZip } from '../../skills/imports';
import { scanLocalSkills } from '../../skills/library';
import { slugifySkillName } from '../../skills/names';
import { catalogFooter, localNames, NO_WORK_DIR } from '../../skills/screen';
import { ExternalLink } from '../chat/ExternalLink';

export const CATALOG_DEBOUNCE_MS = 350;
export const CATALOG_PAGE_SIZE = 30;

const SORTS: { value: CatalogSort; label: string }[] = [
  { value: 'score', label: 'Best match' },
  { value: 'downloads', label: 'Most downloads' },
  { value: 'stars', label: 'Top rated' },
  { value: 'newest', label: 'Newest' },
];

type Listing = { state: 'loading' } | { state: 'failed' } | { state: 'ready'; catalog: RemoteCatalog };

function CatalogRow({ skill, installed, installing, canInstall, onInstall }: { skill: RemoteSkill; installed: boolean; installing: boolean; canInstall: boolean; onInstall(): void }) {
  return (
    <li className="skills-row" data-ref={skill.ref}>
      <div className="skills-row-head">
        <span className="skills-row-title">
          <span className="skills-name">{skill.name}</span>
          {skill.version && <span className="skills-muted">v{skill.version}</span>}
        </span>
        {installed ? (
          <span className="skills-installed">Installed</span>
        ) : (
          <button type="button" className="primary" disabled={installing || !canInstall} onClick={onInstall}>
            Install
          </button>
        )}
      </div>
      <p className="skills-desc">{skill.summary || 'No description'}</p>
      <span className="skills-meta">
        <span>⬇ {formatDownloads(skill.downloads)}</span>
        <span>★ {ratingLabel(skill)}</span>
        {skill.namespace && <span>@{skill.namespace}</span>}
      </span>
    </li>
  );
}

function AdvancedImport({ workDir, onImported }: { workDir: string | null; onImported(): void }) {
  const [url, setUrl] = useState('');
  const [busy, setBusy] = useState(false);
  const fromUrl = async () => {
    if (!url.trim()) return toast.error('Enter a skill URL');
    if (!workDir) return toast.error(NO_WORK_DIR);
    setBusy(true);
    const r = await importSkillFromUrl(workDir, url);
    setBusy(false);
    if (r.ok) {
      toast.success('Skill imported successfully');
      setUrl('');
      onImported();
    } else toast.error(r.error || 'Import failed');
  };
  const fromZip = async () => {
    if (!workDir) return toast.error(NO_WORK_DIR);
    const path = await openDialog({ filters: [{ name: 'Skill package', extensions: ['zip'] }] }).catch(() => null);
    if (!path) return;
    setBusy(true);
    toast.loading('Extracting and importing skill package…', { key: 'skill-zip', duration: 120_000 });
    const r = await importSkillFromZip(workDir, path);
    toast.dismiss('skill-zip');
    setBusy(false);
    if (r.ok) {
      toast.success(`Skill "${r.name}" imported successfully`);
      onImported();
    } else toast.error(r.error || 'Import failed');
  };
  return (
    <section className="skills-advanced">
      <h3>Advanced import</h3>
      <p className="skills-muted">Paste a direct link to a SKILL.md file (GitHub Raw / ClawHub) to download and install it automatically.</p>
      <div className="skills-inline">
        <input aria-label="Skill URL" placeholder="https://…/SKILL.md" value={url} onChange={(e) => setUrl(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && !busy && fromUrl()} />
        <button type="button" disabled={busy} onClick={fromUrl}>
          Import
        </button>
      </div>
      <button type="button" disabled={busy} onClick={fromZip}>
        Import from zip file
      </button>
    </section>
  );
}

export function DiscoverTab({ workDir }: { workDir: string | null }) {
  const [q, setQ] = useState('');
  const [label, setLabel] = useState('');
  const [sort, setSort] = useState<CatalogSort>('score');
  const [listing, setListing] = useState<Listing>({ state: 'loading' });
  const [categories, setCategories] = useState<{ slug: string; name: string }[]>([]);
  const [names, setNames] = useState<Set<string>>(new Set());
  const [installing, setInstalling] = useState<Set<string>>(new Set());
  const request = useRef(0);
  const namesGeneration = useRef(0);

  const loadNames = useCallback(() => {
    const mine = ++namesGeneration.current;
    scanLocalSkills(workDir).then((s) => {
      if (namesGeneration.current === mine) setNames(localNames(s));
    });
  }, [workDir]);
  useEffect(() => {
    loadNames();
  }, [loadNames]);

  // Each change of search, category or sort asks for page 0 after 350 ms of quiet; only the
  // newest request's reply is shown.
  useEffect(() => {
    const mine = ++request.current;
    setListing({ state: 'loading' });
    const timer = setTimeout(() => {
      fetchRemoteCatalog({ q: q.trim() || undefined, label: label || undefined, sort, page: 0, size: CATALOG_PAGE_SIZE }).then((catalog) => {
        if (request.current !== mine) return;
        if (!catalog) return setListing({ state: 'failed' });
        if (catalog.categories.length) setCategories(catalog.categories);
        setListing({ state: 'ready', catalog });
      });
    }, CATALOG_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [q, label, sort]);

  const install = async (s: RemoteSkill) => {
    if (!workDir) return toast.error(NO_WORK_DIR);
    if (installing.has(s.ref)) return;
    setInstalling((prev) => new Set(prev).add(s.ref));
    const r = await installRemoteSkill(workDir, s.ref, s.slug);
    setInstalling((prev) => {
      const next = new Set(prev);
      next.delete(s.ref);
      return next;
    });
    if (r.ok) {
      toast.success(`Skill "${s.name}" installed`);
      setNames((prev) => new Set(prev).add(slugifySkillName(s.slug)));
      loadNames();
    } else toast.error(r.error || 'Installation failed');
  };

  let body;
  if (listing.state === 'loading') body = <p className="skills-empty"> Loading skills…</p>;
  else if (listing.state === 'failed') body = <p className="skills-empty">Skill market is temporarily unavailable — please try again later</p>;
  else if (!listing.catalog.items.length) body = <p className="skills-empty">No matching skills</p>;
  else {
    const { items, total } = listing.catalog;
    const footer = catalogFooter(total, items.length, q, label);
    body = (
      <>
        <ul className="skills-list">
          {items.map((s) => (
            <CatalogRow key={s.ref} skill={s} installed={names.has(slugifySkillName(s.slug))} installing={installing.has(s.ref)} canInstall={!!workDir} onInstall={() => install(s)} />
          ))}
        </ul>
        {footer && <p className="skills-muted skills-footer">{footer}</p>}
      </>
    );
  }

  return (
    <div className="skills-tab" data-panel="discover">
      <section className="skills-market-head">
        <h3>Skill market</h3>
        <p className="skills-muted">
          Quality skills from the skill market, installable in one click. <ExternalLink href={catalogSiteUrl()}>Browse the catalogue website</ExternalLink>
        </p>
      </section>
      <div className="skills-inline">
        <input aria-label="Search skills" placeholder="Search skills (e.g. PDF, frontend, code review)…" value={q} onChange={(e) => setQ(e.target.value)} />
        <select aria-label="Sort" value={sort} onChange={(e) => setSort(e.target.value as CatalogSort)}>
          {SORTS.map((s) => (
            <option key={s.value} value={s.value}>
              {s.label}
            </option>
          ))}
        </select>
      </div>
      <div className="skills-chips">
        <button type="button" className={label ? '' : 'active'} onClick={() => setLabel('')}>
          All
        </button>
        {categories.map((c) => (
          <button key={c.slug} type="button" data-label={c.slug} className={label === c.slug ? 'active' : ''} onClick={() => setLabel(label === c.slug ? '' : c.slug)}>
            {c.name}
          </button>
        ))}
      </div>
      {body}
      <AdvancedImport workDir={workDir} onImported={loadNames} />
      <p className="skills-muted skills-note">Skills follow the open SKILL.md standard: a YAML front matter (name, description) followed by a markdown body.</p>
    </div>
  );
}
