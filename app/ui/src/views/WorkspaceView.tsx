import { useWorkspace } from '../state/useWorkspace';

// The chat workspace. Its timeline and composer arrive with the chat; the frame shows the home.
export function WorkspaceView() {
  const agent = useWorkspace((s) => s.agents.find((a) => a.id === s.activeAgentId) ?? s.agents[0]);
  const nickname = useWorkspace((s) => s.userNickname);
  return (
    <section className="workspace">
      <div className="chat-home">
        <div className="chat-home-icon">{agent?.icon}</div>
        <h1>What can {agent?.name} do for you, {nickname}?</h1>
        <p className="muted">Chat is not available in this build yet.</p>
      </div>
    </section>
  );
}
