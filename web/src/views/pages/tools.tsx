// Pages that host a separately built bundle: the API document and the
// host's console. Both bundles load only when their page is opened.
import { session } from '../../lib/api';
import { Lazy } from '../../lib/lazy';
import { useStore } from '../../lib/store';
import { PageHead } from '../common';
import './pages.css';

const loadApiDocs = () => import('../../lazy/apidocs');
const loadHostConsole = () => import('../../lazy/hostconsole');

export function ApiDocsPage() {
  const s = useStore(session);
  const token = s?.token ?? '';
  return (
    <div class="page">
      <PageHead title="API docs">
        <a class="btn btn-sm" href="/api/docs/openapi.json" target="_blank" rel="noopener">
          OpenAPI JSON
        </a>
      </PageHead>
      <Lazy load={loadApiDocs} props={{ token }} label="API document" />
    </div>
  );
}

export function HostConsolePage() {
  const s = useStore(session);
  const token = s?.token ?? '';
  const admin = s?.role === 'admin';
  return (
    <div class="page page-console">
      <PageHead title="Console">{admin && <span class="muted">A shell on the host, as the daemon's user.</span>}</PageHead>
      {admin ? (
        <Lazy load={loadHostConsole} props={{ token }} label="host console" />
      ) : (
        <div class="empty">
          <p>Administrators only.</p>
        </div>
      )}
    </div>
  );
}
