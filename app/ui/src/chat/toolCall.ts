// The tool call a back-end permission question carries in its metadata: {toolName, arguments},
// the arguments as the model's JSON text (or already an object).

// The call's arguments as an object; null when they are missing, not JSON or not an object.
export function toolCallArguments(metadata: Record<string, unknown>): Record<string, unknown> | null {
  let args: unknown = metadata.arguments;
  if (typeof args === 'string') {
    try {
      args = JSON.parse(args);
    } catch {
      return null;
    }
  }
  return args && typeof args === 'object' && !Array.isArray(args) ? (args as Record<string, unknown>) : null;
}
