// The places of the app: the main navigation lists them all, the More page
// (for a phone, whose menu is a drawer) those beyond the dashboard, each
// with a line on what it holds.
export interface Place {
  href: string;
  label: string;
  text: string;
  icon: string; // a stroked 24×24 path
  admin?: boolean;
  match: (path: string) => boolean; // whether `path` is this place (or below it)
}

const exactly = (href: string) => (p: string) => p === href;

export const places: Place[] = [
  {
    href: '/',
    label: 'Dashboard',
    text: 'Every VM at a glance.',
    icon: 'M4 4h7v7H4zM13 4h7v4h-7zM13 10h7v10h-7zM4 13h7v7H4z',
    match: (p) => p === '/' || p === '/dashboard' || p.startsWith('/vms/'),
  },
  {
    href: '/jobs',
    label: 'Jobs',
    text: 'What kiln is doing and has done, with logs.',
    icon: 'M9 6h11M9 12h11M9 18h11M4 6h.01M4 12h.01M4 18h.01',
    match: (p) => p === '/jobs' || p.startsWith('/jobs/'),
  },
  {
    href: '/networks',
    label: 'Networks',
    text: 'Virtual networks and the host’s interfaces.',
    icon: 'M12 3v5M5 16v-3h14v3M12 8a2 2 0 1 0 0 .01M5 19a2 2 0 1 0 0 .01M19 19a2 2 0 1 0 0 .01M12 13V8',
    match: exactly('/networks'),
  },
  {
    href: '/disks',
    label: 'Disks',
    text: 'Every disk file and the space the store has left.',
    icon: 'M4 6c0-1.7 3.6-3 8-3s8 1.3 8 3-3.6 3-8 3-8-1.3-8-3zM4 6v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3',
    match: exactly('/disks'),
  },
  {
    href: '/media',
    label: 'Media',
    text: 'ISO images and uploaded disk images.',
    icon: 'M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM12 14a2 2 0 1 0 0-4 2 2 0 0 0 0 4z',
    match: exactly('/media'),
  },
  {
    href: '/certificates',
    label: 'Certificates',
    text: 'The daemon’s TLS settings and certificate.',
    icon: 'M12 3l7 3v6c0 4.5-3 7.5-7 9-4-1.5-7-4.5-7-9V6zM9 12l2 2 4-4',
    match: exactly('/certificates'),
  },
  {
    href: '/preferences',
    label: 'Preferences',
    text: 'Password, API keys, SSH keys and theme.',
    icon: 'M4 7h10M18 7h2M4 17h4M12 17h8M14 5v4M8 15v4',
    match: exactly('/preferences'),
  },
  {
    href: '/api-docs',
    label: 'API docs',
    text: 'Every route of the API, its fields and errors.',
    icon: 'M8 7l-5 5 5 5M16 7l5 5-5 5M14 4l-4 16',
    match: exactly('/api-docs'),
  },
  {
    href: '/console',
    label: 'Console',
    text: 'A shell on the host, in the browser.',
    icon: 'M4 5h16v14H4zM7 10l3 2-3 2M12 15h5',
    admin: true,
    match: exactly('/console'),
  },
  {
    href: '/more',
    label: 'More',
    text: 'Everything else, and the account and host.',
    icon: 'M5 12h.01M12 12h.01M19 12h.01',
    match: exactly('/more'),
  },
];

export function PlaceIcon({ place, size }: { place: Place; size?: number }) {
  return (
    <svg
      viewBox="0 0 24 24"
      width={size}
      height={size}
      fill="none"
      stroke="currentColor"
      stroke-width="1.8"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      <path d={place.icon} />
    </svg>
  );
}
