import { ChatScreen } from './chat/ChatScreen';

// The chat workspace.
export function WorkspaceView() {
  return <ChatScreen />;
}
