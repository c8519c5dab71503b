// Client-side routes. The daemon answers every path that is no file with
// index.html, and the app picks the view here. Every route but /login needs
// a session; /settings leads to /certificates, /profile to /preferences and
// any other path is a page that does not exist.
import { Store, useStore } from './store';

export type Route =
  | { name: 'login' }
  | { name: 'dashboard' }
  | { name: 'vm'; id: string }
  | { name: 'networks' }
  | { name: 'disks' }
  | { name: 'media' }
  | { name: 'certificates' }
  | { name: 'preferences' }
  | { name: 'more' }
  | { name: 'api-docs' }
  | { name: 'console' }
  | { name: 'jobs' }
  | { name: 'job'; id: string }
  | { name: 'not-found' };

const fixed: Record<string, Route> = {
  '/login': { name: 'login' },
  '/': { name: 'dashboard' },
  '/dashboard': { name: 'dashboard' },
  '/networks': { name: 'networks' },
  '/disks': { name: 'disks' },
  '/media': { name: 'media' },
  '/certificates': { name: 'certificates' },
  '/preferences': { name: 'preferences' },
  '/more': { name: 'more' },
  '/api-docs': { name: 'api-docs' },
  '/console': { name: 'console' },
  '/jobs': { name: 'jobs' },
};

const redirects: Record<string, string> = {
  '/settings': '/certificates',
  '/profile': '/preferences',
};

// The route of a path, or the path it redirects to.
export function resolve(path: string): Route | { redirect: string } {
  const p = path.length > 1 ? path.replace(/\/+$/, '') : path;
  if (fixed[p]) return fixed[p];
  if (redirects[p]) return { redirect: redirects[p] };
  // A malformed escape names no VM and no job.
  const decoded = (s: string) => {
    try {
      return decodeURIComponent(s);
    } catch {
      return null;
    }
  };
  let m = /^\/vms\/([^/]+)$/.exec(p);
  const vm = m && decoded(m[1]);
  if (vm) return { name: 'vm', id: vm };
  m = /^\/jobs\/([^/]+)$/.exec(p);
  const job = m && decoded(m[1]);
  if (job) return { name: 'job', id: job };
  return { name: 'not-found' };
}

export interface Location {
  path: string;
  query: URLSearchParams;
}

function current(): Location {
  return { path: window.location.pathname, query: new URLSearchParams(window.location.search) };
}

export const location$ = new Store<Location>(current());

// Goes to `to`; `replace` rewrites the current entry of the history (a
// filter typed into a list), `keepScroll` stays where the page is scrolled
// (the list below the filter).
export function navigate(to: string, opts: { replace?: boolean; keepScroll?: boolean } = {}): void {
  if (to === window.location.pathname + window.location.search) return;
  if (opts.replace) history.replaceState(null, '', to);
  else history.pushState(null, '', to);
  location$.set(current());
  if (!opts.keepScroll) window.scrollTo(0, 0);
}

window.addEventListener('popstate', () => location$.set(current()));

export function useLocation(): Location {
  return useStore(location$);
}

// Follows a same-origin link without reloading the page (plain clicks only;
// a modified click opens a new tab as usual).
export function linkClick(ev: MouseEvent): void {
  const a = (ev.currentTarget as HTMLElement).closest('a');
  if (!a || ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
  const href = a.getAttribute('href');
  if (!href || !href.startsWith('/') || a.target) return;
  ev.preventDefault();
  navigate(href);
}
