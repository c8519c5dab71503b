// A shell on the host, for administrators. The far end is a real terminal,
// so it is told the terminal's size after connecting and on every resize.
import { TerminalConsole } from './terminal';

export default function HostConsole(props: { token: string }) {
  return (
    <TerminalConsole
      path="/host/console"
      token={props.token}
      label="Host console"
      sendSize
    />
  );
}
