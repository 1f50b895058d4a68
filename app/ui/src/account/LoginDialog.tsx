// The sign-in dialog: scan with the phone app, e-mail and password, registration, password
// reset, Google or Apple in the system browser.
import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import QRCode from 'qrcode';
import {
  appScanLogin, confirmEmailReset, generateScanCode, isValidEmail, login, oauthLogin, registerEmail,
  requestEmailReset, requestEmailVerification, scanStatus, type OAuthProvider,
} from '../api/account';
import { toast } from '../state/toast';
import { errorMessage } from '../platform/log';
import { openUrl } from '../platform/openUrl';
import { mobileOrigin } from '../platform/vendor';
import { getStore } from '../state/store';
import { storage } from '../platform/storage';
import { useWorkspace } from '../state/useWorkspace';
import { credentialStoreAvailable, forgetPassword, readRememberedPassword, rememberPassword } from './credentials';

export const SCAN_POLL_MS = 2_000;
export const SCAN_VALID_MS = 300_000;
export const NO_KEYRING_TOOLTIP = "No system keyring (Secret Service) is running — the password can't be remembered";

type Tab = 'scan' | 'login' | 'register' | 'forgot';

interface ScanState {
  qrContent: string;
  code: string;
  createdAt: number;
  expired: boolean;
}

function QrImage({ content }: { content: string }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    if (!ref.current) return;
    QRCode.toCanvas(ref.current, content, { width: 180, margin: 1, errorCorrectionLevel: 'M', color: { dark: '#000000', light: '#ffffff' } }).catch((e: unknown) =>
      console.warn('[ScanAuth] QR render failed:', e),
    );
  }, [content]);
  return <canvas ref={ref} className="qr" width={180} height={180} aria-label="Sign-in QR code" data-qr={content.length > 0 ? 'shown' : ''} />;
}

export function LoginDialog() {
  const open = useWorkspace((s) => s.loginOpen);
  const [tab, setTab] = useState<Tab>('scan');
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [busy, setBusy] = useState(false);
  // The scan code being made (its own flag: the e-mail tab stays usable meanwhile).
  const [scanBusy, setScanBusy] = useState(false);
  const busyRef = useRef(false);
  const [oauthPending, setOauthPending] = useState<OAuthProvider | null>(null);
  const [scan, setScan] = useState<ScanState | null>(null);
  const scanMaking = useRef(false);
  const pollTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const [keyring, setKeyring] = useState<{ ok: boolean } | null>(null);
  const [nickname, setNickname] = useState('');
  const [confirm, setConfirm] = useState('');
  const [invite, setInvite] = useState('');
  const [resetStep, setResetStep] = useState<'email' | 'code'>('email');
  const [code, setCode] = useState('');

  const stopPolling = useCallback(() => {
    if (pollTimer.current) clearInterval(pollTimer.current);
    pollTimer.current = null;
  }, []);

  const resetFields = () => {
    setPassword('');
    setConfirm('');
    setNickname('');
    setInvite('');
    setCode('');
    setResetStep('email');
  };

  const close = useCallback(() => {
    stopPolling();
    setError('');
    setNotice('');
    setScan(null);
    setTab('scan');
    setPassword('');
    setConfirm('');
    setCode('');
    getStore().getState().setLoginOpen(false);
  }, [stopPolling]);

  // One busy request at a time: a second submit while one runs is ignored.
  const run = async (work: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const onScanConfirmed = async (s: Awaited<ReturnType<typeof scanStatus>>) => {
    const r = await appScanLogin(s.appToken ?? '');
    if (r.error !== undefined) {
      setError(r.error);
      setScan(null);
      return;
    }
    if (s.deviceToken && s.deviceId && s.userUid) {
      storage.set('rv-desktop-device-token', s.deviceToken);
      storage.set('rv-desktop-device-id', s.deviceId);
      storage.set('rv-desktop-user-uid', s.userUid);
      getStore().getState().patch({ devicePaired: true, pairedDeviceName: s.deviceName ?? null });
    }
    toast.success('Signed in with your phone — device paired automatically');
    await getStore().getState().finishAuth();
    resetFields();
    close();
  };

  const createScanCode = useCallback(async () => {
    if (scanMaking.current) return;
    scanMaking.current = true;
    stopPolling();
    setScan(null);
    setError('');
    setScanBusy(true);
    try {
      const made = await generateScanCode();
      const createdAt = Date.now();
      setScan({ ...made, createdAt, expired: false });
      const timer: ReturnType<typeof setInterval> = setInterval(async () => {
        if (Date.now() - createdAt >= SCAN_VALID_MS) {
          stopPolling();
          setScan((s) => (s ? { ...s, expired: true } : s));
          return;
        }
        try {
          const s = await scanStatus(made.code);
          // The first confirmation stops the timer; a slower poll answering after it is ignored.
          if (s.status === 'confirmed' && pollTimer.current === timer) {
            stopPolling();
            await onScanConfirmed(s);
          }
        } catch (e) {
          console.warn('[ScanAuth] login status poll failed:', e);
        }
      }, SCAN_POLL_MS);
      pollTimer.current = timer;
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      scanMaking.current = false;
      setScanBusy(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stopPolling]);

  // Opening: the Scan tab with a fresh code; the remembered e-mail (and password, when asked for).
  useEffect(() => {
    if (!open) return;
    if (!scan && !scanMaking.current) {
      setTab('scan');
      void createScanCode();
    }
    setEmail(storage.get('qv_login_phone') ?? '');
    const wanted = storage.get('qv_remember_pwd') === '1';
    setRemember(wanted);
    let live = true;
    credentialStoreAvailable().then((a) => {
      if (!live) return;
      setKeyring({ ok: a.ok });
      if (!a.ok) {
        setRemember(false);
        return;
      }
      if (wanted) readRememberedPassword().then((p) => live && p !== null && setPassword(p));
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => stopPolling, [stopPolling]);

  if (!open) return null;

  const switchTab = (t: Tab) => {
    setError('');
    setNotice('');
    setTab(t);
  };

  const submitLogin = (e?: FormEvent) => {
    e?.preventDefault();
    if (busyRef.current) return;
    const mail = email.trim();
    if (!isValidEmail(mail)) return setError('Enter a valid email address');
    if (!password.trim()) return setError('Enter your password');
    setError('');
    void run(async () => {
      const r = await login(mail, password);
      if (r.error !== undefined) {
        setError(r.error || 'Login failed');
        return;
      }
      storage.set('qv_login_phone', mail);
      if (remember && keyring?.ok) {
        const saved = await rememberPassword(password);
        if (saved.ok) storage.set('qv_remember_pwd', '1');
        else {
          storage.remove('qv_remember_pwd');
          toast.error(`Password not remembered: ${saved.reason ?? 'unknown error'}`);
        }
      } else {
        storage.remove('qv_remember_pwd');
        await forgetPassword();
      }
      await getStore().getState().finishAuth();
      resetFields();
      close();
    });
  };

  const submitRegister = (e?: FormEvent) => {
    e?.preventDefault();
    if (busyRef.current) return;
    const mail = email.trim();
    if (!isValidEmail(mail)) return setError('Enter a valid email address');
    if (password.length < 6) return setError('Password must be at least 6 characters');
    if (password !== confirm) return setError("Passwords don't match");
    setError('');
    void run(async () => {
      const r = await registerEmail(mail, password, nickname.trim() || undefined, invite.trim() || undefined);
      if (r.error !== undefined) {
        setError(r.error);
        return;
      }
      void requestEmailVerification(mail);
      toast.success(`Account created! A verification email is on its way to ${mail}.`);
      await getStore().getState().finishAuth();
      resetFields();
      close();
    });
  };

  const sendResetCode = (e?: FormEvent) => {
    e?.preventDefault();
    if (busyRef.current) return;
    const mail = email.trim();
    if (!isValidEmail(mail)) return setError('Enter a valid email address');
    setError('');
    void run(async () => {
      const r = await requestEmailReset(mail);
      if (!r.ok) return setError(r.error ?? 'Failed to send reset email');
      setResetStep('code');
      setNotice('Reset code sent — check your inbox (also spam folder). It expires in 10 minutes.');
    });
  };

  const confirmReset = (e?: FormEvent) => {
    e?.preventDefault();
    if (busyRef.current) return;
    if (code.length !== 6) return setError('Enter the 6-digit code from the email');
    if (password.length < 6) return setError('Password must be at least 6 characters');
    if (password !== confirm) return setError("Passwords don't match");
    setError('');
    void run(async () => {
      const r = await confirmEmailReset(email.trim(), code, password);
      if (!r.ok) return setError(r.error ?? 'Reset failed');
      setPassword('');
      setConfirm('');
      setCode('');
      setResetStep('email');
      setTab('login');
      setNotice('Password reset — sign in with your new password.');
    });
  };

  const oauth = async (provider: OAuthProvider) => {
    if (oauthPending || busyRef.current) return;
    setError('');
    setOauthPending(provider);
    try {
      const r = await oauthLogin(provider);
      if (r.error !== undefined) {
        setError(r.error);
        return;
      }
      await getStore().getState().finishAuth();
      resetFields();
      close();
    } finally {
      setOauthPending(null);
    }
  };

  const lines = (
    <>
      {error && (
        <div className="login-error" role="alert">
          {error}
        </div>
      )}
      {notice && <div className="login-notice">{notice}</div>}
    </>
  );

  const oauthButtons = (
    <div className="login-oauth">
      <button type="button" className="oauth-google" disabled={!!oauthPending || busy} onClick={() => oauth('google')}>
        {oauthPending === 'google' ? 'Waiting for Google…' : 'Continue with Google'}
      </button>
      <button type="button" className="oauth-apple" disabled={!!oauthPending || busy} onClick={() => oauth('apple')}>
        {oauthPending === 'apple' ? 'Waiting for Apple…' : 'Continue with Apple'}
      </button>
    </div>
  );

  return (
    <div className="modal-backdrop" onMouseDown={close}>
      <div className="modal login-dialog" role="dialog" aria-label="Sign in" onMouseDown={(e) => e.stopPropagation()}>
        <div className="login-head">
          <h2>{tab === 'register' ? 'Create your account' : tab === 'forgot' ? 'Reset password' : 'Sign in to Orvanta'}</h2>
          <button className="icon-btn" aria-label="Close" onClick={close}>
            ✕
          </button>
        </div>
        <div className="login-tabs" role="tablist">
          <button role="tab" aria-selected={tab === 'scan'} onClick={() => (switchTab('scan'), !scan && createScanCode())}>
            Scan
          </button>
          <button role="tab" aria-selected={tab === 'login'} onClick={() => switchTab('login')}>
            Email
          </button>
        </div>

        {tab === 'scan' && (
          <div className="login-scan">
            {scan && !scan.expired && (
              <>
                <div className="qr-box">
                  <QrImage content={scan.qrContent} />
                </div>
                <div className="scan-wait">
                  <span className="spinner" /> Waiting for phone confirmation…
                </div>
                <div className="hint">Open the Orvanta app → Scan, or the app's camera, to sign in and pair this computer in one step</div>
              </>
            )}
            {scan?.expired && (
              <div className="scan-expired">
                <div>Code expired — it's valid for 5 minutes</div>
                <button className="primary" disabled={scanBusy} onClick={() => createScanCode()}>
                  Regenerate QR code
                </button>
              </div>
            )}
            {!scan && !error && <div className="scan-making">Generating sign-in QR code…</div>}
            {lines}
            <div className="login-links">
              <button className="link" onClick={() => switchTab('login')}>
                Use email instead
              </button>
              <button className="link" onClick={() => switchTab('register')}>
                No account yet? Register
              </button>
            </div>
          </div>
        )}

        {tab === 'login' && (
          <form className="login-form" onSubmit={submitLogin}>
            <input type="email" placeholder="Email address" aria-label="Email address" value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="username" />
            <input type="password" placeholder="Password" aria-label="Password" value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="current-password" />
            <label className="remember" title={keyring && !keyring.ok ? NO_KEYRING_TOOLTIP : undefined}>
              <input type="checkbox" checked={remember} disabled={!keyring?.ok} onChange={(e) => setRemember(e.target.checked)} /> Remember password
            </label>
            {lines}
            <button className="primary" type="submit" disabled={busy}>
              {busy ? 'Signing in…' : 'Sign in'}
            </button>
            {oauthButtons}
            <div className="login-links">
              <button type="button" className="link" onClick={() => switchTab('register')}>
                No account? Register
              </button>
              <button type="button" className="link" onClick={() => (switchTab('forgot'), setResetStep('email'))}>
                Forgot password?
              </button>
            </div>
            <div className="legal">
              By continuing you agree to our{' '}
              <button type="button" className="link" onClick={() => openUrl(`${mobileOrigin()}/legal/terms.html`)}>
                Terms of Service
              </button>{' '}
              and{' '}
              <button type="button" className="link" onClick={() => openUrl(`${mobileOrigin()}/legal/privacy.html`)}>
                Privacy Policy
              </button>
            </div>
          </form>
        )}

        {tab === 'register' && (
          <form className="login-form" onSubmit={submitRegister}>
            <input type="email" placeholder="Email address" aria-label="Email address" value={email} onChange={(e) => setEmail(e.target.value)} />
            <input placeholder="Nickname (optional)" aria-label="Nickname (optional)" value={nickname} onChange={(e) => setNickname(e.target.value)} />
            <input type="password" placeholder="Password (min 6 characters)" aria-label="Password (min 6 characters)" value={password} onChange={(e) => setPassword(e.target.value)} />
            <input type="password" placeholder="Confirm password" aria-label="Confirm password" value={confirm} onChange={(e) => setConfirm(e.target.value)} />
            <input placeholder="Invite code (optional)" aria-label="Invite code (optional)" value={invite} onChange={(e) => setInvite(e.target.value)} />
            {lines}
            <button className="primary" type="submit" disabled={busy}>
              {busy ? 'Creating account…' : 'Create account'}
            </button>
            {oauthButtons}
            <div className="login-links">
              <button type="button" className="link" onClick={() => switchTab('login')}>
                Already have an account? Sign in
              </button>
            </div>
          </form>
        )}

        {tab === 'forgot' && (
          <form className="login-form" onSubmit={resetStep === 'email' ? sendResetCode : confirmReset}>
            <input type="email" placeholder="Email address" aria-label="Email address" value={email} disabled={resetStep === 'code'} onChange={(e) => setEmail(e.target.value)} />
            {resetStep === 'code' && (
              <>
                <input inputMode="numeric" placeholder="6-digit code" aria-label="6-digit code" value={code} onChange={(e) => setCode(e.target.value.replace(/\D/g, '').slice(0, 6))} />
                <input type="password" placeholder="New password (min 6 characters)" aria-label="New password (min 6 characters)" value={password} onChange={(e) => setPassword(e.target.value)} />
                <input type="password" placeholder="Confirm password" aria-label="Confirm password" value={confirm} onChange={(e) => setConfirm(e.target.value)} />
              </>
            )}
            {lines}
            <button className="primary" type="submit" disabled={busy}>
              {resetStep === 'email' ? 'Send reset code' : 'Reset password'}
            </button>
            <div className="login-links">
              {resetStep === 'code' && (
                <button type="button" className="link" onClick={() => (setResetStep('email'), setNotice(''), setError(''))}>
                  Didn't get the code? Resend
                </button>
              )}
              <button type="button" className="link" onClick={() => switchTab('login')}>
                ← Back to sign in
              </button>
            </div>
          </form>
        )}
      </div>
    </div>
  );
}
