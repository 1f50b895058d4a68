// The project and conversation-focus blocks of the chief's prompt.
import { CHIEF_PACK_SLUG, expertPack } from '../org/catalogue';
import type { ChatSession } from '../state/sessions';
import type { Project } from '../state/types';

export const PROJECT_TITLES_IN_PROMPT = 8;

export function projectBlock(project: Project, sessions: Pick<ChatSession, 'title' | 'projectId' | 'archived' | 'updatedAt'>[]): string {
  const label = `${project.emoji || 'folder'} ${project.name}`;
  const out = [
    `[Current project] You are working in the "${label}" project. Organize your work around this project; when the user says "this project" or "the one from last time", they mean it.`,
  ];
  const chats = sessions
    .filter((s) => s.projectId === project.id && !s.archived)
    .sort((a, b) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0))
    .slice(0, PROJECT_TITLES_IN_PROMPT);
  if (chats.length) {
    out.push('Recent conversations under this project (title list, for context continuity):', ...chats.map((s) => `- ${s.title || '(untitled)'}`));
  } else {
    out.push('This project has no conversation history yet — starting from scratch.');
  }
  out.push("If the user's request clearly belongs to another project (or to no project), just do it — don't worry about classification.");
  if (project.pinnedExperts.length) {
    const packs = project.pinnedExperts.map((slug) => {
      const p = expertPack(slug);
      return p ? { name: p.name, roles: p.memberRoles.join(', ') } : { name: slug, roles: slug };
    });
    out.push(
      '',
      `This project has pinned experts: ${packs.map((p) => p.name).join(', ')} — when delegating, prefer the roles they have absorbed (${packs.map((p) => p.roles).join('; ')}). If the user has explicitly focused a specific expert in the input box, the user's choice takes precedence; if the task clearly falls outside these experts' domains, route automatically as usual.`,
    );
  }
  return out.join('\n');
}

// The focus block for an expert chosen in the composer; null for none or the Chief Assistant.
export function expertBlock(slug: string | null | undefined): string | null {
  if (!slug || slug === CHIEF_PACK_SLUG) return null;
  const p = expertPack(slug);
  if (!p) return null;
  return [
    `[Conversation focus · ${p.name} expert] The user has focused this conversation on the "${p.name}" expert (${p.tagline}).`,
    `When delegating, prefer the roles this expert has absorbed: ${p.memberRoles.join(', ')};`,
    "Organize reporting and deliverables around this expert's domain. If the task clearly falls outside this expert's domain, route automatically as usual — don't force it.",
  ].join('\n');
}
