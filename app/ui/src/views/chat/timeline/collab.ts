// The collaboration strip's node states: from the ticket that ran each node of the script; a chief
// node without a ticket follows its dependencies.
import type { CollabScript } from '../../../chat/prompt/collab';
import type { Ticket } from '../../../state/chatTypes';

export type NodeState = 'done' | 'failed' | 'active' | 'pending';

export interface StripNode {
  name: string;
  displayName: string;
  chief: boolean;
  state: NodeState;
  // The ticket to scroll to (the node's latest).
  ticketId: string | null;
}

export function collabNodes(script: CollabScript, tickets: Ticket[], streaming: boolean): StripNode[] {
  const byNode = new Map<string, Ticket>();
  for (const t of tickets) if (t.scriptNode) byNode.set(t.scriptNode, t);
  const states = new Map<string, NodeState>();
  const ticketState = (t: Ticket): NodeState => (t.status === 'completed' ? 'done' : t.status === 'failed' || t.status === 'timeout' ? 'failed' : 'active');
  for (const n of script.nodes) {
    const t = byNode.get(n.name);
    if (t) states.set(n.name, ticketState(t));
  }
  // Chief nodes depend on earlier nodes only (the script has no cycle), so a pass in order settles
  // each one after its dependencies; repeat until nothing changes for scripts listed out of order.
  for (let changed = true; changed; ) {
    changed = false;
    for (const n of script.nodes) {
      if (n.assignee !== 'chief' || byNode.has(n.name)) continue;
      const depsDone = (n.dependsOn ?? []).every((d) => states.get(d) === 'done');
      const next: NodeState = depsDone ? (streaming ? 'active' : 'done') : 'pending';
      if (states.get(n.name) !== next) {
        states.set(n.name, next);
        changed = true;
      }
    }
  }
  return script.nodes.map((n) => ({
    name: n.name,
    displayName: n.displayName,
    chief: n.assignee === 'chief',
    state: states.get(n.name) ?? 'pending',
    ticketId: byNode.get(n.name)?.id ?? null,
  }));
}
