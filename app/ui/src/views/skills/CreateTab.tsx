// "Create": a skill from one sentence (the vendor's model writes it), from a finished conversation
// (distilled), or written by hand.
import { useState } from 'react';
import { toast } from '../../state/toast';
import { generateSkillFromPrompt } from '../../skills/generator';
import { createSkill, distillSkillFromSession, slugifySkillName, validateSkillName } from '../../skills/manager';
import { loadDistillChoices, NO_WORK_DIR, type ConversationChoice } from '../../skills/screen';

const CONTENT_PLACEHOLDER = ['# Skill title', '', '## When to use', '(trigger conditions)', '', '## Standard workflow', '1. ...', '2. ...', '', '## Ironclad rules', '- ...'].join('\n');

function OneLine({ workDir, onCreated }: { workDir: string | null; onCreated(): void }) {
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async () => {
    if (busy) return;
    if (!text.trim()) return setError('Describe the skill you want');
    if (!workDir) return toast.error(NO_WORK_DIR);
    setBusy(true);
    setError('');
    const r = await generateSkillFromPrompt(workDir, text);
    setBusy(false);
    if (r.ok) {
      toast.success(`Skill "${r.name}" generated`);
      setText('');
      onCreated();
    } else setError(r.error || 'Generation failed');
  };
  return (
    <section className="skills-card" data-form="generate">
      <h3>
        One-line skill creation <span className="skills-badge accent">Recommended</span>
      </h3>
      <div className="skills-inline">
        <input
          aria-label="Describe the skill"
          placeholder="E.g. Every Friday before I sign off, compile this week's work into a weekly report"
          value={text}
          disabled={busy}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.nativeEvent.isComposing) run();
          }}
        />
        <button type="button" className="primary" disabled={busy} onClick={run}>
          {busy ? 'Generating' : 'Generate'}
        </button>
      </div>
      {busy && <p className="skills-muted">AI is understanding your request and designing an optimal workflow — about 10-30 seconds…</p>}
      {error && <p className="skills-error" role="alert">{error}</p>}
    </section>
  );
}

type Choices = { state: 'idle' } | { state: 'loading' } | { state: 'failed' } | { state: 'ready'; list: ConversationChoice[] };

function Distill({ workDir, onCreated }: { workDir: string | null; onCreated(): void }) {
  const [open, setOpen] = useState(false);
  const [choices, setChoices] = useState<Choices>({ state: 'idle' });
  const [chosen, setChosen] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const toggle = () => {
    const next = !open;
    setOpen(next);
    if (next && choices.state === 'idle') {
      setChoices({ state: 'loading' });
      loadDistillChoices().then(
        (list) => setChoices({ state: 'ready', list }),
        () => setChoices({ state: 'failed' }),
      );
    }
  };
  const run = async () => {
    if (!chosen) return setError('Choose a conversation');
    if (!workDir) return toast.error(NO_WORK_DIR);
    setBusy(true);
    setError('');
    const r = await distillSkillFromSession(workDir, chosen);
    setBusy(false);
    if (r.ok) {
      toast.success(`Distilled skill "${r.name}" from the conversation`);
      setOpen(false);
      onCreated();
    } else setError(r.error || 'Distillation failed');
  };
  let body = null;
  if (choices.state === 'loading') body = <p className="skills-muted"> Loading conversations…</p>;
  else if (choices.state === 'failed') body = <p className="skills-error">Failed to load conversations</p>;
  else if (choices.state === 'ready' && !choices.list.length) body = <p className="skills-muted">No conversations available. Finish a task with the AI first, then come back to distill.</p>;
  else if (choices.state === 'ready')
    body = (
      <>
        <div className="skills-inline">
          <select aria-label="Conversation" value={chosen} disabled={busy} onChange={(e) => setChosen(e.target.value)}>
            <option value="">Choose a conversation…</option>
            {choices.list.map((c) => (
              <option key={c.id} value={c.id}>
                {c.label}
              </option>
            ))}
          </select>
          <button type="button" className="primary" disabled={busy} onClick={run}>
            {busy ? ' Distilling…' : ' Start distilling'}
          </button>
        </div>
        <p className="skills-muted">Distillation calls the AI and takes about 10-30 seconds</p>
      </>
    );
  return (
    <section className="skills-card" data-form="distill">
      <div className="skills-row-head">
        <h3>Distill a skill from a conversation</h3>
        <button type="button" aria-expanded={open} onClick={toggle}>
          {open ? 'Collapse' : 'Expand'}
        </button>
      </div>
      {open && body}
      {open && error && (
        <p className="skills-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

function ByHand({ workDir, onCreated }: { workDir: string | null; onCreated(): void }) {
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [content, setContent] = useState('');
  const [busy, setBusy] = useState(false);
  const nameError = name ? validateSkillName(name) : null;
  const create = async () => {
    const bad = validateSkillName(name);
    if (bad) return toast.error(bad);
    if (!description.trim()) return toast.error('Fill in the skill description (used for triggering)');
    if (!content.trim()) return toast.error('Fill in the skill content');
    if (!workDir) return toast.error(NO_WORK_DIR);
    setBusy(true);
    const r = await createSkill(workDir, { name: slugifySkillName(name), description, prompt: content });
    setBusy(false);
    if (r.ok) {
      toast.success(`Skill "${name.trim()}" created`);
      setName('');
      setDescription('');
      setContent('');
      onCreated();
    } else toast.error(r.error || 'Creation failed');
  };
  return (
    <section className="skills-card" data-form="manual">
      <h3>or create by hand</h3>
      <label>
        Skill name <span className="skills-muted">(English kebab-case or Chinese, used as the unique identifier)</span>
        <input aria-label="Skill name" placeholder="E.g. email-drafter / weekly-report" value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      {nameError && <p className="skills-error">{nameError}</p>}
      <label>
        Description <span className="skills-muted">(one sentence on "when to use it" — include trigger keywords)</span>
        <input aria-label="Description" placeholder={'E.g. Use when writing emails or drafting replies. Triggers on "email", "reply", or "draft".'} value={description} onChange={(e) => setDescription(e.target.value)} />
      </label>
      <label>
        Skill content <span className="skills-muted">(markdown — spell out what the AI should do)</span>
        <textarea aria-label="Skill content" rows={12} placeholder={CONTENT_PLACEHOLDER} value={content} onChange={(e) => setContent(e.target.value)} />
      </label>
      <button type="button" className="primary" disabled={busy || !name.trim() || !description.trim() || !content.trim()} onClick={create}>
        Create skill
      </button>
      <p className="skills-muted">After creation you can edit or delete it in "My skills"</p>
    </section>
  );
}

export function CreateTab({ workDir, onCreated }: { workDir: string | null; onCreated(): void }) {
  return (
    <div className="skills-tab" data-panel="create">
      <h3>Create a new skill</h3>
      <p className="skills-muted">Write a SKILL.md — describe when it should trigger, and spell out what the AI should do in the body. Once created, it's automatically injected into your AI employees.</p>
      <OneLine workDir={workDir} onCreated={onCreated} />
      <Distill workDir={workDir} onCreated={onCreated} />
      <ByHand workDir={workDir} onCreated={onCreated} />
    </div>
  );
}
