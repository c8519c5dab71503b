// The API's JSON records, as the daemon's API document describes them.

export type JobState = 'pending' | 'running' | 'succeeded' | 'failed';

export interface Job {
  id: string;
  action: string;
  label: string;
  target: string;
  state: JobState | string;
  created_at: string;
  started_at?: string;
  finished_at?: string;
  error?: string;
  result?: string;
  logs: string[] | null;
}

export interface JobPage {
  items: Job[];
  page: number;
  page_size: number;
  total: number;
  total_pages: number;
}

export interface GuestFile {
  name: string;
  content?: string;
}

export interface GuestSetup {
  provisioner?: string;
  mode?: string;
  hostname?: string;
  raw?: string;
  files?: GuestFile[];
}

export interface VMInterface {
  id: string;
  network?: string;
  mac?: string;
  addresses?: string[];
  gateway?: string;
  nameservers?: string[];
}

export interface VMDisk {
  id: string;
  name: string;
  size_gib: number;
}

export interface VMManifest {
  id: string;
  name: string;
  image?: string;
  cpus: number;
  memory_mib: number;
  disk_size_gib: number;
  network?: string;
  addresses?: string[];
  gateway?: string;
  nameservers?: string[];
  interfaces?: VMInterface[];
  isos?: string[];
  boot_order?: string[];
  disks?: VMDisk[];
  usb?: unknown[];
  guest_setup?: GuestSetup;
  ssh_keys?: string[];
  tags?: string[];
  autostart?: boolean;
}

// A VM whose manifest file does not load has phase "invalid", only its id
// and name in `manifest`, and its `file` and `error`.
export interface VMView {
  manifest: VMManifest;
  phase: 'running' | 'stopped' | 'invalid' | string;
  pid: number;
  boot_time: number;
  error?: string;
  file?: string;
}

export const isInvalid = (v: VMView) => v.phase === 'invalid';

export interface CreateVMParams {
  name: string;
  image?: string;
  // Media ids of ISOs: exactly one (and no image) installs from it.
  isos?: string[];
  cpus: number;
  memory_mib: number;
  disk_size_gib: number;
  network?: string;
  guest_setup?: GuestSetup;
  tags?: string[];
  autostart?: boolean;
}

export interface CatalogImage {
  id: string;
  distro: string;
  version: string;
  arch: string;
  display_name: string;
  description: string;
  tags: string[];
  downloaded: boolean;
  size_bytes: number;
  provisioning: { provisioner: string; raw?: boolean; [k: string]: unknown }[];
}

export interface HostInfo {
  cpus: number;
  memory_bytes: number;
}

export interface GuestSetupView {
  provisioner: string;
  mode: string;
  hostname: string;
  addresses: string[];
  gateway: string;
  nameservers: string[];
  files: GuestFile[];
  provisioning: unknown[];
}

export interface GuestAgentResponse {
  available: boolean;
  version?: string;
  hostname?: string;
  os?: {
    id?: string;
    name?: string;
    pretty_name?: string;
    version?: string;
    version_id?: string;
    kernel_release?: string;
    kernel_version?: string;
    machine?: string;
  };
  interfaces?: {
    name: string;
    hardware_address?: string;
    ip_addresses?: { address: string; type: string; prefix: number }[];
  }[];
  filesystems?: { name: string; mountpoint: string; type: string; total_bytes: number; used_bytes: number }[];
}

export interface NetworkManifest {
  id: string;
  name: string;
  mode?: string;
  [k: string]: unknown;
}

// One disk file of the disk store.
export interface DiskView {
  boot_first?: boolean;
  disk_id?: string;
  name?: string;
  kind?: string;
  vm_id?: string;
  vm_name?: string;
  path?: string;
  size_bytes?: number;
  capacity_gib?: number;
  orphaned?: boolean;
}

export interface DiskPage {
  items: DiskView[];
  page: number;
  page_size: number;
  total: number;
  total_pages: number;
}

export interface StorageStats {
  path?: string;
  total_bytes?: number;
  free_bytes?: number;
  used_bytes?: number;
  disks_bytes?: number;
  disk_count?: number;
  media_bytes?: number; // the media library's files
  images_bytes?: number; // cached catalog images
}

// An ISO or an uploaded disk image.
export interface MediaItem {
  id?: string;
  name?: string;
  kind?: 'iso' | 'image' | string;
  size_gib?: number;
  in_use?: boolean;
  sha256?: string;
}

// PATCH /vms/{id}/hardware: only the settings that change.
export interface HardwareChange {
  name?: string;
  cpus?: number;
  memory_mib?: number;
  disk_size_gib?: number;
  tags?: string[];
  autostart?: boolean;
}

// PATCH /vms/{id}/media: the attached ISOs and the boot order ("disk",
// "disk:<disk id>", "iso:<media id>").
export interface MediaSettings {
  isos: string[];
  boot_order: string[];
}

export interface HostPort {
  device: string;
  hardware_port: string;
  up: boolean;
  addresses: string[];
}

export interface APIKey {
  id: string;
  user_id: string;
  name: string;
  prefix: string;
  created_at: number;
  last_used_at?: number;
  revoked_at?: number;
}

export interface SSHKey {
  id: string;
  user_id: string;
  name: string;
  public_key: string;
  created_at: number;
}

// One message of the job and event streams.
export interface JobsEvent {
  type: 'snapshot' | 'update' | 'invalidate';
  resources?: string[];
  jobs?: Job[];
  job?: Job;
}

export const finalStates = new Set(['succeeded', 'failed']);

// GET /api/tls.
export interface TLSCertificate {
  name: string; // "fallback" or the domain
  source: 'self-signed' | 'file' | 'acme';
  issuer: string;
  not_after: string | null;
  ready: boolean;
  error: string;
}
export interface TLSView {
  mode: 'self-signed' | 'file' | 'acme';
  locked: boolean;
  error: string;
  cert_pem: string;
  acme: {
    directory: string;
    email: string;
    domains: string[];
    http_addr: string;
    ca_pem: string;
    eab_kid: string;
    has_eab_key: boolean;
  };
  certificates: TLSCertificate[];
}
