// The sign-in page. After signing in the app goes where the visitor was
// headed (`next`, a local path) or to the dashboard.
import { useState } from 'preact/hooks';
import { signIn } from '../lib/api';
import { navigate } from '../lib/router';
import { Alert, useSubmit, useTitle } from './common';

export function Login(props: { next: string }) {
  useTitle('Sign in');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const signing = useSubmit();
  const busy = signing.busy !== null;

  const submit = (e: Event) => {
    e.preventDefault();
    if (busy) return;
    signing.run(true, async () => {
      await signIn(username.trim(), password);
      navigate(props.next, { replace: true });
    });
  };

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
              name="username"
              autocomplete="username"
              autocapitalize="none"
              spellcheck={false}
              required
              autoFocus
              value={username}
              onInput={(e) => setUsername(e.currentTarget.value)}
            />
          </div>
          <div class="field">
            <label for="login-password">Password</label>
            <input
              id="login-password"
              name="password"
              type="password"
              autocomplete="current-password"
              required
              value={password}
              onInput={(e) => setPassword(e.currentTarget.value)}
            />
          </div>
          <Alert text={signing.error} />
          <button type="submit" class="btn btn-primary" disabled={busy}>
            {busy && <span class="spinner" aria-hidden="true" />}
            Sign in
          </button>
        </form>
      </main>
    </div>
  );
}
