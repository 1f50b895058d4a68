// The left column of the pairing dialog: one code generation at a time, a status check every
// 2 s, a countdown every second that renews the code at 0, and nothing left running once closed.
import { errorMessage } from '../platform/log';
import type { PairCheck, PairCodeReply } from './pairing';

export interface PairingView {
  state: 'loading' | 'waiting' | 'success' | 'error';
  qrContent: string | null;
  pairCode: string | null;
  remaining: number;
  error: string | null;
}

export interface PairingFlowDeps {
  start(): Promise<PairCodeReply>;
  check(pairCode: string): Promise<PairCheck>;
  onPaired(deviceName: string): void;
  close(): void;
  now(): number;
  onChange(view: PairingView): void;
}

export const POLL_MS = 2_000;
export const CLOSE_AFTER_MS = 1_500;
const LOADING: PairingView = { state: 'loading', qrContent: null, pairCode: null, remaining: 0, error: null };

export class PairingFlow {
  view: PairingView = LOADING;
  private closed = false;
  private generating: Promise<void> | null = null;
  private poll: ReturnType<typeof setInterval> | null = null;
  private tick: ReturnType<typeof setInterval> | null = null;
  private closer: ReturnType<typeof setTimeout> | null = null;
  private expiry = 0;

  constructor(private readonly deps: PairingFlowDeps) {}

  get timersActive(): boolean {
    return !!(this.poll || this.tick || this.closer);
  }

  private set(v: Partial<PairingView>): void {
    this.view = { ...this.view, ...v };
    this.deps.onChange(this.view);
  }

  private stopTimers(): void {
    if (this.poll) clearInterval(this.poll);
    if (this.tick) clearInterval(this.tick);
    this.poll = null;
    this.tick = null;
  }

  open(): Promise<void> {
    this.closed = false;
    return this.generate();
  }

  generate(): Promise<void> {
    if (this.generating) return this.generating;
    this.stopTimers();
    this.set({ ...LOADING });
    this.generating = (async () => {
      try {
        const reply = await this.deps.start();
        if (this.closed) return;
        this.expiry = this.deps.now() + Number(reply.expiresIn) * 1000;
        this.set({ state: 'waiting', qrContent: reply.qrContent, pairCode: reply.pairCode, remaining: this.remaining(), error: null });
        this.poll = setInterval(() => void this.checkOnce(reply.pairCode), POLL_MS);
        this.tick = setInterval(() => this.countdown(), 1000);
      } catch (e) {
        if (!this.closed) this.set({ state: 'error', error: errorMessage(e) || 'Pairing failed' });
      } finally {
        this.generating = null;
      }
    })();
    return this.generating;
  }

  private remaining(): number {
    return Math.max(0, Math.floor((this.expiry - this.deps.now()) / 1000));
  }

  private countdown(): void {
    const remaining = this.remaining();
    this.set({ remaining });
    if (remaining === 0) {
      this.stopTimers();
      void this.generate();
    }
  }

  private async checkOnce(code: string): Promise<void> {
    const r = await this.deps.check(code);
    if (this.closed || this.view.pairCode !== code || this.view.state !== 'waiting') return;
    if (r.status === 'confirmed') {
      this.stopTimers();
      this.set({ state: 'success' });
      this.deps.onPaired(r.deviceName);
      this.closer = setTimeout(() => {
        this.closer = null;
        this.deps.close();
      }, CLOSE_AFTER_MS);
    } else if (r.status === 'error') {
      this.stopTimers();
      this.set({ state: 'error', error: r.message || 'Pairing failed' });
    }
  }

  close(): void {
    this.closed = true;
    this.stopTimers();
    if (this.closer) clearTimeout(this.closer);
    this.closer = null;
    this.view = LOADING;
  }
}
