// The application: restores the session, keeps the live event stream running
// while signed in, picks the view for the address and draws the shell
// (header, main navigation, live-link banner) around it.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import './styles.css';
import { resumeSession, session, signOut, storedToken } from './lib/api';
import * as live from './lib/live';
import { useLink } from './lib/live';
import { linkClick, navigate, resolve, useLocation, type Route } from './lib/router';
import { useStore } from './lib/store';
import { Login } from './views/login';
import { Dashboard } from './views/dashboard';
import { VMPage } from './views/vm';
import { errorMessage } from './views/common';
import { NotFound } from './views/not-found';
import { PlaceIcon, places } from './views/places';
import { Jobs, JobDetail } from './views/pages/jobs';
import { Preferences } from './views/pages/preferences';
import { Certificates } from './views/pages/certificates';
import { More, Networks, Disks } from './views/pages/more';
import { Media } from './views/pages/media';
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
    // The event stream signs in with the stored token while the token is
    // checked: the first view then finds it live, or nearly.
    const token = storedToken();
    if (token) live.start(token);
    resumeSession().then(
      (restored) => {
        if (!restored) live.stop();
        setBoot('ready');
      },
      (e) => {
        live.stop();
        setBoot({ error: errorMessage(e) });
      },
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
    <Shell path={loc.path}>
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
      return <Jobs />;
    case 'job':
      return <JobDetail key={route.id} id={route.id} />;
    case 'networks':
      return <Networks />;
    case 'disks':
      return <Disks />;
    case 'media':
      return <Media />;
    case 'certificates':
      return <Certificates />;
    case 'preferences':
      return <Preferences />;
    case 'more':
      return <More />;
    case 'api-docs':
      return <ApiDocsPage />;
    case 'console':
      return <HostConsolePage />;
    case 'not-found':
      return <NotFound />;
    default:
      return null;
  }
}

// ---------- shell ----------

function Shell(props: { path: string; children: ComponentChildren }) {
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
          <button type="button" class="btn btn-sm" onClick={() => void signOut()}>
            Sign out
          </button>
        </div>
      </header>
      <LinkBanner />
      <div class="app-body">
        {menuOpen && <button type="button" class="nav-scrim" aria-label="Close menu" tabIndex={-1} onClick={() => setMenuOpen(false)} />}
        <nav id="main-nav" aria-label="Main" class={`main-nav${menuOpen ? ' open' : ''}`}>
          <ul>
            {places
              .filter((n) => !n.admin || s.role === 'admin')
              .map((n) => {
                const current = n.match(props.path);
                return (
                  <li key={n.href}>
                    <a href={n.href} onClick={linkClick} aria-current={current ? 'page' : undefined}>
                      <PlaceIcon place={n} />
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
