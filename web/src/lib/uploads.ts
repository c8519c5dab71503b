// Uploads to the media library. One upload runs at a time; it lives here,
// outside any view, so that it goes on (and shows again) when the user
// moves to another page and back. Leaving the site while it runs asks
// first. The kind of a file, and whether the daemon would take its size,
// is decided before anything is sent.
import { ApiError, UploadCancelled, upload } from './api';
import { Store } from './store';
import type { MediaItem } from './types';

const GiB = 1024 ** 3;

export type UploadKind = 'iso' | 'image';

// What the daemon takes: the route, the endings of a file's name and the
// largest file.
export const uploadRules: Record<UploadKind, { path: string; endings: string[]; maxBytes: number; what: string }> = {
  iso: { path: '/media/iso', endings: ['.iso'], maxBytes: 10 * GiB, what: 'ISOs' },
  image: { path: '/media/image', endings: ['.qcow2', '.img'], maxBytes: 64 * GiB, what: 'Disk images' },
};

export const acceptedEndings = [...uploadRules.iso.endings, ...uploadRules.image.endings].join(',');

// The kind of upload a file name makes, or null.
export function uploadKind(name: string): UploadKind | null {
  const lower = name.toLowerCase();
  for (const kind of ['iso', 'image'] as const) {
    if (uploadRules[kind].endings.some((e) => lower.endsWith(e) && lower.length > e.length)) return kind;
  }
  return null;
}

// Why the daemon would refuse `file` before it is sent, or null.
export function uploadProblem(file: { name: string; size: number }): string | null {
  const kind = uploadKind(file.name);
  if (!kind) return `“${file.name}” is neither an ISO (.iso) nor a disk image (.qcow2 or .img).`;
  if (file.size === 0) return `“${file.name}” is empty.`;
  const rule = uploadRules[kind];
  if (file.size > rule.maxBytes) {
    return `“${file.name}” is too large: ${rule.what} may be at most ${rule.maxBytes / GiB} GiB.`;
  }
  return null;
}

export interface UploadState {
  file: string;
  kind: UploadKind;
  loaded: number;
  total: number;
  // "sending" until the last byte left, "storing" while the daemon
  // finishes the file, then the end.
  state: 'sending' | 'storing' | 'done' | 'failed' | 'cancelled';
  error?: string;
  media?: MediaItem;
}

export const currentUpload = new Store<UploadState | null>(null);

let controller: AbortController | null = null;

export const uploading = () => controller !== null;

const warnOnLeave = (e: BeforeUnloadEvent) => {
  e.preventDefault();
  e.returnValue = '';
};

// Starts uploading `file`; refuses (answers the reason) while another one
// runs or when the file would be refused anyway.
export function startUpload(file: File): string | null {
  if (controller) return 'Another upload is running; wait for it or cancel it first.';
  const problem = uploadProblem(file);
  if (problem) return problem;
  const kind = uploadKind(file.name)!;
  const ctl = new AbortController();
  controller = ctl;
  const set = (patch: Partial<UploadState>) => {
    const cur = currentUpload.get();
    if (cur && controller === ctl) currentUpload.set({ ...cur, ...patch });
  };
  currentUpload.set({ file: file.name, kind, loaded: 0, total: file.size, state: 'sending' });
  window.addEventListener('beforeunload', warnOnLeave);
  const finish = (patch: Partial<UploadState>) => {
    set(patch);
    controller = null;
    window.removeEventListener('beforeunload', warnOnLeave);
  };
  upload<MediaItem>(uploadRules[kind].path, file, {
    signal: ctl.signal,
    onProgress: (p) => set({ loaded: p.loaded, total: p.total, state: p.loaded >= p.total ? 'storing' : 'sending' }),
  }).then(
    (media) => finish({ state: 'done', loaded: file.size, media }),
    (e: unknown) => {
      if (e instanceof UploadCancelled) finish({ state: 'cancelled' });
      else finish({ state: 'failed', error: e instanceof ApiError || e instanceof Error ? e.message : String(e) });
    },
  );
  return null;
}

export function cancelUpload(): void {
  controller?.abort();
}

// Forgets a finished upload (its message has been read).
export function dismissUpload(): void {
  if (!controller) currentUpload.set(null);
}
