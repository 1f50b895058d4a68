// Tells running turns that the user answered one of their permission questions (the turn's
// silence limit does not count while a question is open).
const listeners = new Set<(requestId: string) => void>();

export function onPermissionAnswered(listener: (requestId: string) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function permissionAnswered(requestId: string): void {
  for (const l of Array.from(listeners)) l(requestId);
}
