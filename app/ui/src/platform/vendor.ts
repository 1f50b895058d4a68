// Where the vendor service lives. Inside the shell the origin comes from the shell (one setting
// for the whole program); outside it the interface talks to its own origin.
import { isShell, shellBridge } from './bridge';

export const DEFAULT_VENDOR_ORIGIN = 'https://orvanta.com';

export function vendorOrigin(): string {
  const b = shellBridge();
  const handed = b?.vendorOrigin ?? (typeof window !== 'undefined' ? window.__ORV_VENDOR_ORIGIN__ : undefined);
  const origin = typeof handed === 'string' && handed ? handed : DEFAULT_VENDOR_ORIGIN;
  return origin.replace(/\/+$/, '');
}

// The vendor's host name (for texts such as "Please sign in to <host> first").
export function vendorHost(): string {
  try {
    return new URL(vendorOrigin()).host;
  } catch {
    return vendorOrigin();
  }
}

// The vendor API base: "<origin>/desk/api" inside the shell, same-origin "/api" outside.
export function apiBase(): string {
  return isShell() ? `${vendorOrigin()}/desk/api` : '/api';
}

// The agent-engine base: "<origin>/engine" inside the shell, "/engine" outside.
export function engineBase(): string {
  return isShell() ? `${vendorOrigin()}/engine` : '/engine';
}

// The vendor's root (remote control, scan sign-in).
export function vendorRoot(): string {
  return isShell() ? vendorOrigin() : '';
}

// The vendor's mobile web host (legal pages, phone pages): "m." before the vendor's host name;
// a loopback or IP origin (tests) serves them itself.
export function mobileOrigin(): string {
  const origin = vendorOrigin();
  try {
    const u = new URL(origin);
    if (/^[\d.]+$|^\[|^localhost$/.test(u.hostname) || u.hostname.startsWith('m.')) return origin;
    return `${u.protocol}//m.${u.host}`;
  } catch {
    return origin;
  }
}
