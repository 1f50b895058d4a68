// The main views, the rail's items and the settings sections.
import type { ViewId } from '../state/types';

export const RAIL_ITEMS: { view: ViewId; label: string; icon: string }[] = [
  { view: 'workspace', label: 'Chats', icon: '💬' },
  { view: 'projects', label: 'Projects', icon: '📁' },
  { view: 'automation', label: 'Scheduled', icon: '⏰' },
  { view: 'content', label: 'Artifacts', icon: '🗂️' },
];

export const SETTINGS_GROUPS: { heading: string; sections: { id: string; label: string }[] }[] = [
  { heading: 'General', sections: [{ id: 'account', label: 'Account' }, { id: 'appearance', label: 'Appearance' }, { id: 'shortcuts', label: 'Shortcuts' }] },
  { heading: 'Features', sections: [{ id: '_invite', label: 'Invite & Earn' }, { id: '_creator', label: 'Creator Center' }] },
  {
    heading: 'Advanced',
    sections: [
      { id: 'connectors', label: 'Connectors' },
      { id: '_skills', label: 'Skills' },
      { id: 'knowledge', label: 'Knowledge Base' },
      { id: 'memory', label: 'Memory' },
      { id: '_learning', label: 'Learning Review' },
      { id: 'email', label: 'Email' },
      { id: 'system', label: 'System' },
      { id: 'about', label: 'About' },
    ],
  },
];

export const AGENT_STATUS_LOOK = {
  idle: { label: 'Idle', colour: '#71717a' },
  working: { label: 'Working', colour: '#f59e0b' },
  delivered: { label: 'Done', colour: '#22c55e' },
  error: { label: 'Error', colour: '#ef4444' },
} as const;
