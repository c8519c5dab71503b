// A VM's serial console: the daemon replays the serial log as the first
// message and then bridges keystrokes and output both ways.
import { TerminalConsole } from './terminal';

export default function SerialConsole(props: { vmId: string; token: string }) {
  return (
    <TerminalConsole
      path={'/vms/' + encodeURIComponent(props.vmId) + '/console'}
      token={props.token}
      label="Serial console"
      hint="Everything typed here goes to the VM's first serial port. Press Enter if the screen stays empty."
    />
  );
}
