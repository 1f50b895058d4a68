// The roster the store starts with; the records themselves are made in org/employees.
import { builtinRoster } from '../org/employees';

export { agentFromBookmark, CHIEF_ID } from '../org/employees';

export const BUILTIN_AGENTS = builtinRoster();
