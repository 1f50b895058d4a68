// The icons a project can carry: ten named keys, or any short text such as an emoji.

export const PROJECT_ICONS: Record<string, string> = {
  folder: '📁',
  star: '⭐',
  rocket: '🚀',
  zap: '⚡',
  briefcase: '💼',
  'bar-chart': '📊',
  code: '💻',
  megaphone: '📣',
  book: '📚',
  cart: '🛒',
};
export const PROJECT_ICON_KEYS = Object.keys(PROJECT_ICONS);

// What an icon value shows: the key's icon, the text itself (an emoji), or the folder.
export function projectIcon(emoji: string | null | undefined): string {
  if (!emoji) return PROJECT_ICONS.folder;
  return PROJECT_ICONS[emoji] ?? emoji;
}
