// The preferences of this browser beside the theme (lib/theme.ts): how the
// dashboard lists the VMs, and whether Stop, Shut down and Reboot ask
// first. Kept in the browser's storage; a choice made on one page shows on
// every other at once.
import { Store } from './store';

export type DashboardView = 'cards' | 'table';

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* no storage: the choice lasts as long as the page */
  }
}

const VIEW_KEY = 'kiln-dashboard-view';
const CONFIRM_KEY = 'kiln-confirm-power';

export const dashboardView = new Store<DashboardView>(read(VIEW_KEY) === 'table' ? 'table' : 'cards');
export const confirmPower = new Store<boolean>(read(CONFIRM_KEY) !== 'no');

export function setDashboardView(v: DashboardView): void {
  write(VIEW_KEY, v);
  dashboardView.set(v);
}

export function setConfirmPower(on: boolean): void {
  write(CONFIRM_KEY, on ? 'yes' : 'no');
  confirmPower.set(on);
}
