// The roster the store starts with and loads: the chief and every role of the role table, and the
// employee a stored market bookmark stands for. Pure functions over plain data.
import { DEFAULT_ROLE_ICON, ROLE_TABLE } from './roles';
import type { Agent, MarketBookmark } from './types';

export const CHIEF_ID = 'general';
export const CHIEF_NAME = 'Chief of Staff';
export const MARKET_INTRO = ', an AI employee from the Orvanta Agent Market. ';

// A description's first 100 characters, newline runs as one space.
export function shortDescription(text: string): string {
  return text.replace(/(\r?\n)+/g, ' ').slice(0, 100);
}

const chiefRole = ROLE_TABLE[0];

// The built-in roster: the chief and every role of the role table.
export function builtinRoster(): Agent[] {
  const chief: Agent = {
    id: CHIEF_ID,
    name: CHIEF_NAME,
    description:
      "Orvanta's all-purpose chief coordinator — your personal AI assistant. Handles everyday requests directly and automatically delegates specialized work to expert staff.",
    systemPrompt:
      "You are the Orvanta Chief of Staff, the user's personal all-purpose assistant, helping them get all kinds of work done efficiently. Reply style: professional, concise, actionable.",
    tools: ['web_request', 'file_operation'],
    icon: '👔',
    price: 0,
    industry: 'general',
    capabilities: [...chiefRole.capabilities],
    suggestions: [...chiefRole.suggestions],
    hired: true,
  };
  const roles = ROLE_TABLE.slice(1).map(
    (r): Agent => ({
      id: `role_${r.name}`,
      name: r.name,
      description: shortDescription(r.description),
      systemPrompt: `You are the Orvanta ${r.name}.\n\n${r.description}`,
      tools: ['web_request', 'file_operation'],
      icon: r.icon,
      price: 0,
      industry: r.industry,
      capabilities: [...r.capabilities],
      suggestions: [...r.suggestions],
      hired: false,
    }),
  );
  return [chief, ...roles];
}

// The employee a persisted market bookmark stands for.
export function agentFromBookmark(b: MarketBookmark): Agent {
  return {
    id: b.agent_id,
    marketAgentId: b.agent_id,
    name: b.name,
    label: b.name,
    description: b.description || b.name,
    systemPrompt: `You are "${b.name}"${MARKET_INTRO}${b.description ?? ''}`,
    tools: [],
    capabilities: [],
    suggestions: [],
    icon: DEFAULT_ROLE_ICON,
    price: 0,
    industry: b.category || 'general',
    hired: b.hired,
    source: 'market',
    creatorId: b.creator_id,
    creatorTitle: b.creator_title,
    isCustom: false,
    acceptance: b.acceptance ?? null,
    hiredUntil: b.hiredUntil,
  };
}

export const BUILTIN_AGENTS = builtinRoster();
