// The five platforms the publishing dialog fills posts into; their editor addresses are settings.
import { siteSettings } from './guard';

export interface Platform {
  id: string;
  name: string;
  emoji: string;
  notice: string[];
  publishUrl: string;
  titleSelectors: string[];
  bodySelectors: string[];
  publishSelectors: string[];
}

const BASE: Omit<Platform, 'publishUrl'>[] = [
  {
    id: 'xiaohongshu', name: 'Instagram', emoji: '📕',
    titleSelectors: ['[placeholder*="标题"]', '#title', 'input[placeholder*="title"]'],
    bodySelectors: ['[contenteditable="true"]', '[placeholder*="正文"]', '[placeholder*="描述"]', '.ql-editor'],
    publishSelectors: ['[class*="publish"]', 'button[class*="submit"]'],
    notice: [
      'First-time login requires scanning the QR code in the browser with the Instagram app; Orvanta remembers the session afterwards',
      'Orvanta fills in the title and body; you add the images manually',
      'Review everything in the browser, then click “Publish” manually',
      'Frequent auto-publishing may get rate-limited — keep it under 3 posts a day',
    ],
  },
  {
    id: 'toutiao', name: 'Substack', emoji: '📰',
    titleSelectors: ['input[placeholder*="标题"]', '.prophet-input', 'textarea[placeholder*="标题"]'],
    bodySelectors: ['.ProseMirror', '[contenteditable="true"]', '.ql-editor'],
    publishSelectors: ['button.publish', '.publish-btn', 'button[class*="publish"]'],
    notice: [
      'First-time login via QR code or phone SMS code; stays logged in afterwards',
      'Orvanta fills in the title and body; you pick the cover/category manually',
      'Review in the browser, then click “Publish” manually',
      'Duplicate or rewritten content gets down-ranked — publish original work',
    ],
  },
  {
    id: 'wechat_mp', name: 'WhatsApp Channel', emoji: '💬',
    titleSelectors: ['#title', 'textarea[placeholder*="标题"]', '.title-area input'],
    bodySelectors: ['#ueditor_0', '[contenteditable="true"]', '.edui-body-container'],
    publishSelectors: ['button:has-text("群发")', '#js_send', '.send-btn'],
    notice: [
      'Channels only support QR-code login (no password login available)',
      'Orvanta fills in the post and saves it as a draft (no direct broadcast)',
      'You must click “Send” in the channel dashboard to actually publish',
      'Broadcasts are rate-limited (once per day) — confirm before sending',
    ],
  },
  {
    id: 'zhihu', name: 'Quora', emoji: '💙',
    titleSelectors: ['input[placeholder*="标题"]', '.WriteIndex-titleInput input', '#title'],
    bodySelectors: ['.public-DraftEditor-content', '[contenteditable="true"]', '.editable'],
    publishSelectors: ['button.PublishPanel-triggerButton', 'button[class*="publish"]', '.PublishPanel-publishButton'],
    notice: [
      'First-time login via QR code or phone SMS code; stays logged in afterwards',
      'Orvanta fills in the title and body',
      'Review in the browser, then click “Publish” manually',
      'Marketing content is sensitive — soft ads may be collapsed or removed',
    ],
  },
  {
    id: 'baijiahao', name: 'Medium', emoji: '🔍',
    titleSelectors: ['.article-title input', 'input[placeholder*="标题"]', '#title'],
    bodySelectors: ['.editor-content', '[contenteditable="true"]', 'textarea.editor'],
    publishSelectors: ['.submit-btn', 'button[class*="submit"]', 'button[class*="publish"]'],
    notice: [
      'First-time login with your account (QR code or password); stays logged in afterwards',
      'Orvanta fills in the title and body; you pick the cover/category manually',
      'Review in the browser, then click “Publish” manually',
      'Originality is strictly checked — articles already posted elsewhere may be flagged as “non-original”',
    ],
  },
];

export function platforms(): Platform[] {
  const urls = siteSettings().publishUrls;
  return BASE.map((p) => ({ ...p, publishUrl: urls[p.id] ?? '' }));
}

export const platformById = (id: string) => platforms().find((p) => p.id === id) ?? null;
