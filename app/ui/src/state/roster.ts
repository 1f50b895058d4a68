// The built-in employees the interface starts with. The full role table arrives with the roster.
import type { Agent, MarketBookmark } from './types';

export const CHIEF_ID = 'general';

export const BUILTIN_AGENTS: Agent[] = [
  {
    id: CHIEF_ID,
    name: 'Chief of Staff',
    label: 'Chief of Staff',
    description: 'auto-routes everything',
    systemPrompt: '',
    tools: [],
    capabilities: ['Everyday Q&A', 'Document writing', 'Info retrieval', 'Translation & polish'],
    suggestions: [],
    icon: '👔',
    price: 0,
    industry: 'general',
    hired: true,
    source: 'builtin',
    isCustom: false,
  },
];

// The agent entry a stored market bookmark stands for.
export function agentFromBookmark(b: MarketBookmark): Agent {
  return {
    id: b.agent_id,
    marketAgentId: b.agent_id,
    name: b.name,
    label: b.name,
    description: b.description || b.name,
    systemPrompt: `You are "${b.name}", an AI employee from the Orvanta Agent Market. ${b.description ?? ''}`,
    tools: [],
    capabilities: [],
    suggestions: [],
    icon: '🤖',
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
