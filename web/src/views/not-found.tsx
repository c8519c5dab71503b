// A page that does not exist: says so under its own address, with the way
// back and the way to the dashboard.
import { linkClick, useLocation } from '../lib/router';
import { PageHead } from './common';

export function NotFound() {
  const loc = useLocation();
  // Back to wherever the visitor came from, when there is such a place.
  const back = history.length > 1;
  return (
    <div class="page">
      <PageHead title="Page not found" />
      <div class="empty" data-testid="not-found">
        <svg width="48" height="48" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.4" aria-hidden="true">
          <circle cx="11" cy="11" r="7" />
          <path d="M20 20l-4-4M9 9l4 4M13 9l-4 4" />
        </svg>
        <p>
          There is no page at <span class="mono">{loc.path}</span>. The address may be mistyped, or the page was
          moved.
        </p>
        <div class="toolbar" style={{ justifyContent: 'center' }}>
          <a class="btn btn-primary" href="/" onClick={linkClick}>
            Go to the dashboard
          </a>
          {back && (
            <button type="button" class="btn" onClick={() => history.back()}>
              Go back
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
