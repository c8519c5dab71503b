// The sign-in page. After signing in the app goes where the visitor was
// headed (`next`, a local path) or to the dashboard. Empty fields are
// refused here: a sign-in that cannot succeed must not use up one of the
// few the daemon allows an address each minute.
import { useRef, useState } from 'preact/hooks';
import { signIn } from '../lib/api';
import { navigate } from '../lib/router';
import { useSubmit, useTitle } from './common';

export function Login(props: { next: string }) {
  useTitle('Sign in');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [missing, setMissing] = useState<{ username?: boolean; password?: boolean }>({});
  const signing = useSubmit();
  const busy = signing.busy !== null;
  const userRef = useRef<HTMLInputElement>(null);
  const passRef = useRef<HTMLInputElement>(null);

  const submit = (e: Event) => {
    e.preventDefault();
    if (busy) return;
    const empty = { username: !username.trim(), password: !password };
    setMissing(empty);
    if (empty.username || empty.password) {
      signing.setError(null);
      (empty.username ? userRef : passRef).current?.focus();
      return;
    }
    signing.run(true, async () => {
      await signIn(username.trim(), password);
      navigate(props.next, { replace: true });
    });
  };

  // One message at a time, in a space kept for it: the card does not move
  // when one appears.
  const message = missing.username
    ? 'Enter your username.'
    : missing.password
      ? 'Enter your password.'
      : signing.error;

  return (
    <div class="login-wrap">
      <main class="card login-card">
        <div class="brand">
          <img src="/logo.svg" alt="" width={44} height={44} />
          <span>kiln</span>
        </div>
        <h1>Sign in to kiln</h1>
        <form class="stack" onSubmit={submit} noValidate>
          <div class="field">
            <label for="login-username">Username</label>
            <input
              id="login-username"
              ref={userRef}
              name="username"
              autocomplete="username"
              autocapitalize="none"
              spellcheck={false}
              required
              autoFocus
              aria-invalid={missing.username ? 'true' : undefined}
              aria-describedby={missing.username ? 'login-message' : undefined}
              value={username}
              onInput={(e) => {
                setUsername(e.currentTarget.value);
                if (missing.username) setMissing({ ...missing, username: false });
              }}
            />
          </div>
          <div class="field">
            <label for="login-password">Password</label>
            <input
              id="login-password"
              ref={passRef}
              name="password"
              type="password"
              autocomplete="current-password"
              required
              aria-invalid={missing.password ? 'true' : undefined}
              aria-describedby={missing.password ? 'login-message' : undefined}
              value={password}
              onInput={(e) => {
                setPassword(e.currentTarget.value);
                if (missing.password) setMissing({ ...missing, password: false });
              }}
            />
          </div>
          <div class="login-message" id="login-message" aria-live="assertive">
            {message && (
              <p class="alert" role="alert">
                {message}
              </p>
            )}
          </div>
          <button type="submit" class="btn btn-primary" disabled={busy}>
            {busy && <span class="spinner" aria-hidden="true" />}
            Sign in
          </button>
        </form>
      </main>
    </div>
  );
}
