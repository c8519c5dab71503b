// The application: restores the session, keeps the live event stream running
// while signed in, picks the view for the address and draws the shell
// (header, main navigation, live-link banner) around it.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import './styles.css';
import { endSession, resumeSession, session } from './lib/api';
import * as live from './lib/live';
import { useLink } from './lib/live';
import { linkClick, navigate, resolve, useLocation, type Route } from './lib/router';
import { useStore } from './lib/store';
import { Login } from './views/login';
import { Dashboard } from './views/dashboard';
import { VMPage } from './views/vm';
import { errorMessage, useTitle } from './views/common';
import { Jobs, JobDetail } from './views/pages/jobs';
import { Preferences } from './views/pages/preferences';
import { More, Networks, Disks, Media, Certificates } from './views/pages/more';
import { ApiDocsPage, HostConsolePage } from './views/pages/tools';

// A `next` target is followed only when it is a path of this site.
export function safeNext(next: string | null): string {
  if (!next || !next.startsWith('/') || next.startsWith('//') || next.startsWith('/\\')) return '/';
  if (next.startsWith('/login')) return '/';
  return next;
}

type Boot = 'loading' | 'ready' | { error: string };

export function App() {
  const s = useStore(session);
  const loc = useLocation();
  const [boot, setBoot] = useState<Boot>('loading');
  const wasSignedIn = useRef(false);

  const restore = () => {
    setBoot('loading');
    resumeSession().then(
      () => setBoot('ready'),
      (e) => setBoot({ error: errorMessage(e) }),
    );
  };
  useEffect(restore, []);

  // The event stream runs exactly while someone is signed in. A session that
  // ends while the app runs (sign out, a 401, a revoked stream) returns to
  // the sign-in page.
  useEffect(() => {
    if (s) {
      wasSignedIn.current = true;
      live.start();
      return () => live.stop();
    }
    if (wasSignedIn.current) {
      wasSignedIn.current = false;
      navigate('/login', { replace: true });
    }
  }, [s?.token]);

  const r = resolve(loc.path);
  const here = loc.path + (loc.query.toString() ? `?${loc.query}` : '');

  // Redirects and the sign-in gate, applied after render so history stays
  // consistent.
  let redirect: string | null = null;
  if ('redirect' in r) redirect = r.redirect;
  else if (boot === 'ready' && !s && r.name !== 'login')
    // A session that just ended goes to a plain sign-in page; a signed-out
    // visit keeps where it was going.
    redirect = wasSignedIn.current ? '/login' : `/login?next=${encodeURIComponent(here)}`;
  else if (boot === 'ready' && s && r.name === 'login') redirect = safeNext(loc.query.get('next'));
  useEffect(() => {
    if (redirect) navigate(redirect, { replace: true });
  }, [redirect]);

  if (boot === 'loading') {
    return (
      <div class="boot-screen" role="status">
        <span>
          <span class="spinner" aria-hidden="true" /> Loading kiln…
        </span>
      </div>
    );
  }
  if (typeof boot === 'object') {
    return (
      <div class="login-wrap">
        <div class="card login-card stack">
          <h1>kiln is unreachable</h1>
          <p class="alert" role="alert">
            {boot.error}
          </p>
          <button class="btn btn-primary" type="button" onClick={restore}>
            Try again
          </button>
        </div>
      </div>
    );
  }
  if (redirect || 'redirect' in r) return null;
  if (r.name === 'login') return s ? null : <Login next={safeNext(loc.query.get('next'))} />;
  if (!s) return null;
  return (
    <Shell route={r} path={loc.path}>
      <View route={r} />
    </Shell>
  );
}

function View({ route }: { route: Route }) {
  switch (route.name) {
    case 'dashboard':
      return <Dashboard />;
    case 'vm':
      return <VMPage key={route.id} id={route.id} />;
    case 'jobs':
      return <Titled title="Jobs"><Jobs /></Titled>;
    case 'job':
      return <JobDetail key={route.id} id={route.id} />;
    case 'networks':
      return <Titled title="Networks"><Networks /></Titled>;
    case 'disks':
      return <Titled title="Disks"><Disks /></Titled>;
    case 'media':
      return <Titled title="Media"><Media /></Titled>;
    case 'certificates':
      return <Titled title="Certificates"><Certificates /></Titled>;
    case 'preferences':
      return <Titled title="Preferences"><Preferences /></Titled>;
    case 'more':
      return <Titled title="More"><More /></Titled>;
    case 'api-docs':
      return <Titled title="API docs"><ApiDocsPage /></Titled>;
    case 'console':
      return <Titled title="Console"><HostConsolePage /></Titled>;
    default:
      return null;
  }
}

function Titled(props: { title: string; children: ComponentChildren }) {
  useTitle(props.title);
  return <>{props.children}</>;
}

// ---------- shell ----------

interface NavItem {
  href: string;
  label: string;
  icon: string;
  admin?: boolean;
  match: (path: string) => boolean;
}

// Icon paths (24×24, stroked).
const icons: Record<string, string> = {
  dashboard: 'M4 4h7v7H4zM13 4h7v4h-7zM13 10h7v10h-7zM4 13h7v7H4z',
  jobs: 'M9 6h11M9 12h11M9 18h11M4 6h.01M4 12h.01M4 18h.01',
  networks: 'M12 3v5M5 16v-3h14v3M12 8a2 2 0 1 0 0 .01M5 19a2 2 0 1 0 0 .01M19 19a2 2 0 1 0 0 .01M12 13V8',
  disks: 'M4 6c0-1.7 3.6-3 8-3s8 1.3 8 3-3.6 3-8 3-8-1.3-8-3zM4 6v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3',
  media: 'M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM12 14a2 2 0 1 0 0-4 2 2 0 0 0 0 4z',
  certificates: 'M12 3l7 3v6c0 4.5-3 7.5-7 9-4-1.5-7-4.5-7-9V6zM9 12l2 2 4-4',
  preferences: 'M4 7h10M18 7h2M4 17h4M12 17h8M14 5v4M8 15v4',
  apidocs: 'M8 7l-5 5 5 5M16 7l5 5-5 5M14 4l-4 16',
  console: 'M4 5h16v14H4zM7 10l3 2-3 2M12 15h5',
  more: 'M5 12h.01M12 12h.01M19 12h.01',
};

const navItems: NavItem[] = [
  { href: '/', label: 'Dashboard', icon: 'dashboard', match: (p) => p === '/' || p === '/dashboard' || p.startsWith('/vms/') },
  { href: '/jobs', label: 'Jobs', icon: 'jobs', match: (p) => p === '/jobs' || p.startsWith('/jobs/') },
  { href: '/networks', label: 'Networks', icon: 'networks', match: (p) => p === '/networks' },
  { href: '/disks', label: 'Disks', icon: 'disks', match: (p) => p === '/disks' },
  { href: '/media', label: 'Media', icon: 'media', match: (p) => p === '/media' },
  { href: '/certificates', label: 'Certificates', icon: 'certificates', match: (p) => p === '/certificates' },
  { href: '/preferences', label: 'Preferences', icon: 'preferences', match: (p) => p === '/preferences' },
  { href: '/api-docs', label: 'API docs', icon: 'apidocs', match: (p) => p === '/api-docs' },
  { href: '/console', label: 'Console', icon: 'console', admin: true, match: (p) => p === '/console' },
  { href: '/more', label: 'More', icon: 'more', match: (p) => p === '/more' },
];

function Icon({ name }: { name: string }) {
  return (
    <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={icons[name]} />
    </svg>
  );
}

function Shell(props: { route: Route; path: string; children: ComponentChildren }) {
  const s = useStore(session)!;
  const [menuOpen, setMenuOpen] = useState(false);
  const mainRef = useRef<HTMLElement>(null);
  const menuBtn = useRef<HTMLButtonElement>(null);
  const firstPath = useRef(props.path);

  // After an in-app navigation, move focus to the new view so keyboard and
  // screen-reader users start at its top; close the phone menu.
  useEffect(() => {
    setMenuOpen(false);
    if (props.path !== firstPath.current) {
      firstPath.current = '';
      mainRef.current?.focus({ preventScroll: true });
    }
  }, [props.path]);

  useEffect(() => {
    if (!menuOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        setMenuOpen(false);
        menuBtn.current?.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [menuOpen]);

  const signOut = () => {
    live.stop();
    endSession();
  };

  return (
    <div class="shell">
      <a class="skip-link" href="#main">
        Skip to content
      </a>
      <header class="app-header">
        <button
          ref={menuBtn}
          type="button"
          class="btn btn-ghost menu-btn"
          aria-expanded={menuOpen}
          aria-controls="main-nav"
          aria-label="Menu"
          onClick={() => setMenuOpen(!menuOpen)}
        >
          <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" aria-hidden="true">
            {menuOpen ? <path d="M6 6l12 12M18 6L6 18" /> : <path d="M4 7h16M4 12h16M4 17h16" />}
          </svg>
        </button>
        <a class="brand" href="/" onClick={linkClick}>
          <img src="/logo.svg" alt="" width={32} height={32} />
          <span>kiln</span>
        </a>
        <span class="spacer" />
        <div class="user-box">
          <span class="user-name" title={s.username}>
            {s.username}
          </span>
          <span class="badge no-dot user-role">{s.role === 'admin' ? 'Administrator' : 'Viewer'}</span>
          <button type="button" class="btn btn-sm" onClick={signOut}>
            Sign out
          </button>
        </div>
      </header>
      <LinkBanner />
      <div class="app-body">
        {menuOpen && <button type="button" class="nav-scrim" aria-label="Close menu" tabIndex={-1} onClick={() => setMenuOpen(false)} />}
        <nav id="main-nav" aria-label="Main" class={`main-nav${menuOpen ? ' open' : ''}`}>
          <ul>
            {navItems
              .filter((n) => !n.admin || s.role === 'admin')
              .map((n) => {
                const current = n.match(props.path);
                return (
                  <li key={n.href}>
                    <a href={n.href} onClick={linkClick} aria-current={current ? 'page' : undefined}>
                      <Icon name={n.icon} />
                      {n.label}
                    </a>
                  </li>
                );
              })}
          </ul>
        </nav>
        <main id="main" ref={mainRef} tabIndex={-1}>
          {props.children}
        </main>
      </div>
    </div>
  );
}

// Says so while live updates are interrupted. The first connection gets a
// moment before it counts as interrupted, so a normal page load shows
// nothing.
function LinkBanner() {
  const state = useLink();
  const [grace, setGrace] = useState(true);
  useEffect(() => {
    const t = setTimeout(() => setGrace(false), 1500);
    return () => clearTimeout(t);
  }, []);
  const show = state === 'reconnecting' || ((state === 'offline' || state === 'connecting') && !grace);
  if (!show) return null;
  return (
    <div class="link-banner" role="status" data-testid="link-state">
      <span class="spinner" aria-hidden="true" />
      Reconnecting to live updates…
    </div>
  );
}
