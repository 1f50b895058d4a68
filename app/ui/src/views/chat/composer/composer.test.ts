// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { neutralizeMarkup } from '../cards/diagram';
import { feedbackDetail, restoredFeedback, verdictTitle } from '../timeline/feedback';
import { expandAtReferences, hasAtFileReference, referencePath } from './atFile';
import { attachedFile, attachmentText, cadText, sizeKb, toPdfText } from './attachments';
import { bangCommand, isBangLine } from './bang';
import { parseBudget } from './ComposerControls';
import { bytesToBase64, checkImageSize, composerImage, IMAGE_LIMIT_BYTES, imageTypeFor } from './images';
import { commandItems, detectTrigger, mentionItems, moveSelection, replaceTrigger, workflowFacts } from './pickers';
import { BUILTIN_WORKFLOWS } from '../../../org/workflows';
import { rankWorkflows, workflowScore } from './workflows';
import { WORKFLOW_KEYWORDS } from './workflowKeywords';

describe('"!" lines', () => {
  test.each([
    ['!dir', true, 'dir'],
    ['   ! dir /w  ', true, 'dir /w'],
    ['!!dir', false, ''],
    ['dir', false, ''],
    ['!', true, ''],
  ])('%j', (text, bang, cmd) => {
    expect(isBangLine(text)).toBe(bang);
    if (bang) expect(bangCommand(text)).toBe(cmd);
  });
});

describe('images', () => {
  test('the limit is inclusive; the text names the size with one decimal', () => {
    // (Encoding a whole 5 MB image is the Chromium rig's check; here the rule alone.)
    expect(() => checkImageSize(IMAGE_LIMIT_BYTES)).not.toThrow();
    expect(() => checkImageSize(IMAGE_LIMIT_BYTES + 1)).toThrow('Image too large (5.0MB). Please choose an image smaller than 5MB');
    expect(() => checkImageSize(6 * 1024 * 1024)).toThrow('Image too large (6.0MB). Please choose an image smaller than 5MB');
    expect(() => composerImage(new Uint8Array(IMAGE_LIMIT_BYTES + 1), 'a.png', 'image/png')).toThrow('Image too large');
  });
  test('Base64 over several 32 KB chunks equals the one-piece encoding', () => {
    const bytes = new Uint8Array(100_001).map((_, i) => (i * 7) % 256);
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
    const img = composerImage(bytes.subarray(0, 4), 'x.png', 'image/png');
    expect(img.previewUrl).toBe(`data:image/png;base64,${Buffer.from(bytes.subarray(0, 4)).toString('base64')}`);
  });
  test.each([['a.PNG', 'image/png'], ['b.webp', 'image/webp'], ['c.gif', 'image/gif'], ['d.jpeg', 'image/jpeg'], ['e.bmp', 'image/jpeg']])('%s', (n, t) => {
    expect(imageTypeFor(n)).toBe(t);
  });
});

describe('@file: references', () => {
  test('paths', () => {
    expect(referencePath('notes.md', 'C:\\work\\')).toBe('C:\\work/notes.md');
    expect(referencePath('notes.md', '/home/u/work//')).toBe('/home/u/work/notes.md');
    expect(referencePath('D:\\x\\y.txt', null)).toBe('D:\\x\\y.txt');
    expect(referencePath('/etc/hosts', null)).toBe('/etc/hosts');
    expect(referencePath('rel.txt', null)).toBeNull();
  });
  test('references end at white space, Chinese punctuation, brackets and quotes; long files are cut', async () => {
    const read = async (p: string) => {
      if (p.endsWith('big.txt')) return 'y'.repeat(9000);
      if (p.endsWith('a.md')) return new TextEncoder().encode('AAA');
      throw new Error('unreadable');
    };
    const r = await expandAtReferences('看@file:a.md，再看(@file:big.txt) "@file:gone.txt"', '/w', read);
    expect(r.count).toBe(2);
    expect(r.attached).toBe(
      `看@file:a.md，再看(@file:big.txt) "@file:gone.txt"\n\n\n--- Attached file references ---\n[Referenced file: a.md]\nAAA\n\n[Referenced file: big.txt]\n${'y'.repeat(8000)}\n…[truncated]`,
    );
    expect(await expandAtReferences('@file:a.md', '/w', null)).toEqual({ attached: '@file:a.md', count: 0 });
    expect(hasAtFileReference('x @file:a')).toBe(true);
    expect(hasAtFileReference('x @file: a')).toBe(false);
  });
});

describe('pickers', () => {
  test.each([
    ['@', { kind: 'mention', query: '', start: 0 }],
    ['hi @fi', { kind: 'mention', query: 'fi', start: 3 }],
    ['a/b', null],
    ['a /un', { kind: 'slash', query: 'un', start: 2 }],
    ['mail@x', null],
    ['@a b', null],
  ])('%j', (text, want) => {
    expect(detectTrigger(text)).toEqual(want);
  });

  test('mention lists: the file item first, employees by name or capability, workflows; at most 10', () => {
    const people = [
      { id: 'fin', name: 'Finance Pro', capabilities: [] },
      { id: 'x', name: 'Xavier', capabilities: ['Refinancing'] },
      { id: 'y', name: 'Yuri', capabilities: ['Design'] },
    ];
    const labels = (q: string) => mentionItems(q, people, [{ id: 'w', name: 'Finance Review', description: 'numbers' }]).map((i) => (i.kind === 'file' ? 'file' : i.kind === 'employee' ? i.employee.id : i.kind === 'workflow' ? i.workflow.id : ''));
    expect(labels('fi')).toEqual(['file', 'fin', 'x', 'w']);
    expect(labels('Fin')).toEqual(['fin', 'x', 'w']);
    expect(labels('件')).toEqual(['file']);
    const many = Array.from({ length: 20 }, (_, i) => ({ id: `e${i}`, name: `E${i}`, capabilities: [] }));
    expect(mentionItems('', many, many.map((m) => ({ id: m.id, name: m.name })))).toHaveLength(10);
  });

  test('commands, selection and replacement', () => {
    expect(commandItems('un').map((i) => (i.kind === 'command' ? i.command.label : ''))).toEqual(['Undo last turn']);
    expect(commandItems('zzz')).toEqual([]);
    expect([moveSelection(0, -1, 3), moveSelection(2, 1, 3), moveSelection(1, 1, 3)]).toEqual([0, 2, 2]);
    expect(replaceTrigger('hi @Fi there', { kind: 'mention', query: 'Fi', start: 3 }, 6, '@Finance ')).toEqual({ text: 'hi @Finance  there', cursor: 12 });
  });
});

describe('team workflows', () => {
  test.each<[string, Parameters<typeof workflowFacts>[0], string]>([
    ['a stored template (snake_case)', { id: 'w', name: 'W', agent_count: 3, step_count: 6, estimated_time: '~40 min' }, '3 agents · 6 steps · ~40 min'],
    ['the vendor\'s seconds', { id: 'w', name: 'W', agent_count: 2, step_count: 4, estimated_time: 1500 }, '2 agents · 4 steps · ~25 min'],
    ['an employee\'s own workflow (camelCase)', { id: 'w', name: 'W', agentCount: 2, stepCount: 5, estimatedTime: '10m' }, '2 agents · 5 steps · 10m'],
    ['nothing known', { id: 'w', name: 'W' }, '0 agents · 0 steps'],
  ])('facts of %s', (_n, w, text) => expect(workflowFacts(w)).toBe(text));

  test('the built-in templates show their own counts', () => {
    for (const w of BUILTIN_WORKFLOWS) expect(workflowFacts(w)).toBe(`${w.agent_count} agents · ${w.step_count} steps · ${w.estimated_time}`);
  });

  test('76 keyword rows of 4 to 10 lower-case keywords', () => {
    const rows = Object.entries(WORKFLOW_KEYWORDS);
    expect(rows).toHaveLength(76);
    for (const [, words] of rows) {
      expect(words.length).toBeGreaterThanOrEqual(4);
      expect(words.length).toBeLessThanOrEqual(10);
      for (const w of words) expect(w).toBe(w.toLowerCase());
    }
  });
  test('scores: long keyword 10, short 5, name 15, description words 1', () => {
    const review = { id: 'r', name: 'Code Review Team', description: 'checks pull requests carefully' };
    // "code review", "review code"? no; "review" (10) + "code review" (10) + name "code review" (15) + "pull" and "requests" in the description (2).
    expect(workflowScore('please do a code review of my pull requests', review)).toBe(10 + 10 + 15 + 2);
    expect(workflowScore('qa', { id: 'q', name: 'Software QA Team' })).toBe(5);
    expect(rankWorkflows('ab', [review])).toEqual([]);
    const comp = { id: 'c', name: 'Competitor Analysis Team' };
    expect(rankWorkflows('competitor comparison for our review', [review, comp]).map((w) => w.id)).toEqual(['c', 'r']);
  });
});

describe('attachments and small texts', () => {
  test('the attachment block, its cut and size', () => {
    const f = attachedFile('notes.txt', 'z'.repeat(30_000));
    expect([f.content.length, f.size, f.type, sizeKb(f.size)]).toEqual([8000, 30_000, 'txt', '29.3 KB']);
    expect(attachmentText(attachedFile('a.md', 'hi'))).toBe('\n\n[User-provided file: a.md]\nhi\n[/End of file]\n');
    expect(toPdfText('r.docx')).toBe('Please convert the file I just uploaded, r.docx, to PDF format, and tell me where to download it when done.');
  });
  test('the CAD report text', () => {
    expect(cadText('p.dxf', { meta: { entity_count: 2, layer_count: 1 }, texts: ['A', { text: 'B' }], takeoff_summary: { dimension_count: 3 }, block_refs: { DOOR: 2 }, dimensions: [{ measurement: 900 }, {}], _warning: 'partial' })).toBe(
      '[CAD Drawing] p.dxf\nEntities: 2  Layers: 1\n\nDrawing text:\n· A\n· B\n\nPreliminary takeoff:\n· Dimensions: 3\n\nDoor/window and block statistics:\n· DOOR: 2\n\nDimension measurements:\n· 900\n\n⚠️ partial\n\n(This is a structured extraction of the engineering drawing, which can be used for quantity takeoffs, door/window schedules, and interpreting drawing notes.)',
    );
  });
  test('budget, feedback and verdict texts; diagram markup', () => {
    expect([parseBudget('5'), parseBudget('1.239'), parseBudget('0'), parseBudget('-1'), parseBudget('x'), parseBudget('')]).toEqual([5, 1.24, null, null, null, null]);
    expect(restoredFeedback({ rating: 'down' })).toEqual({ rating: 1, submitted: true });
    expect(restoredFeedback({ rating: 'up' })).toEqual({ rating: 5, submitted: true });
    expect(restoredFeedback(null)).toEqual({ rating: 0, submitted: false });
    expect(feedbackDetail(['Too verbose', 'Other'], ' more ')).toBe('Reasons: Too verbose, Other; more');
    expect(feedbackDetail([], '')).toBeNull();
    expect([verdictTitle('passed'), verdictTitle('flagged'), verdictTitle('needs_check'), verdictTitle('x')]).toEqual([
      'Independent verification passed', 'Verification found issues', 'Needs your double-check', 'Needs your double-check',
    ]);
    expect(neutralizeMarkup('A["<img src=x>"] --> B<br>C\nclass X {\n <<interface>>\n}\nA<-->B')).toBe('A["#lt;img src=x>"] --> B<br>C\nclass X {\n <<interface>>\n}\nA<-->B');
  });
});
