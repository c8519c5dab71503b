// A terminal bridged to one of the daemon's byte-stream WebSockets (a VM's
// serial console, the host's shell). Binary messages carry terminal bytes
// both ways; the socket's first message is the session token (openSocket).
// Shared by the serial and host consoles, which differ only in the route
// and in whether the far end wants to know the terminal's size.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import './lazy.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { endSession } from '../lib/api';
import { closeReason, endsSession, openSocket } from '../lib/live';

type Phase = 'connecting' | 'connected' | 'closed';

interface Status {
  phase: Phase;
  reason: string;
}

export interface TerminalConsoleProps {
  // The API route below /api, e.g. "/vms/<id>/console".
  path: string;
  token: string;
  // Accessible name of the region ("Serial console", "Host console").
  label: string;
  // Sent to the far end after connecting and after every fit: the host
  // console runs a real terminal that needs to know its size.
  sendSize?: boolean;
  // Tell what connecting means when it fails quietly.
  hint?: string;
}

// Keys a phone's on-screen keyboard lacks, sent as the bytes a terminal
// would send for them.
const extraKeys: { label: string; title: string; data: string }[] = [
  { label: 'Esc', title: 'Escape', data: '\x1b' },
  { label: 'Tab', title: 'Tab', data: '\t' },
  { label: 'Ctrl+C', title: 'Control-C (interrupt)', data: '\x03' },
  { label: 'Ctrl+D', title: 'Control-D (end of input)', data: '\x04' },
  { label: '↑', title: 'Arrow up', data: '\x1b[A' },
  { label: '↓', title: 'Arrow down', data: '\x1b[B' },
  { label: '←', title: 'Arrow left', data: '\x1b[D' },
  { label: '→', title: 'Arrow right', data: '\x1b[C' },
];

// What the keyboard can reach on the page, in its order.
const tabbable =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Moves the focus out of the terminal in `box` to where Tab would have
// led: the next control after it, else the nearest before it that does not
// hold it.
function leave(box: HTMLElement): void {
  const all = [...document.querySelectorAll<HTMLElement>(tabbable)].filter(
    (el) => !box.contains(el) && el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
  const next = all.find((el) => box.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING && !el.contains(box));
  const before = all.filter((el) => box.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING && !el.contains(box));
  (document.activeElement as HTMLElement | null)?.blur();
  (next ?? before.at(-1))?.focus();
}

export function TerminalConsole(props: TerminalConsoleProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const wsRef = useRef<WebSocket | null>(null);
  const [status, setStatus] = useState<Status>({ phase: 'connecting', reason: '' });
  // Bumped by "Reconnect": a new socket, the terminal stays.
  const [generation, setGeneration] = useState(0);

  // The terminal lives as long as the component.
  useEffect(() => {
    const host = hostRef.current!;
    const screen = getComputedStyle(host).getPropertyValue('--screen').trim() || '#0b0d10';
    const term = new Terminal({
      cursorBlink: true,
      fontFamily: getComputedStyle(host).getPropertyValue('--mono').trim() || 'monospace',
      fontSize: window.matchMedia('(max-width: 760px)').matches ? 12 : 14,
      scrollback: 5000,
      theme: {
        background: screen,
        foreground: '#e6e8ec',
        cursor: '#ffb08f',
        cursorAccent: screen,
        selectionBackground: '#e8683a66',
        // Firmware paints its text on an explicit black background: let
        // that blend with the screen instead of showing grey blocks.
        black: screen,
        brightBlack: '#6b7380',
      },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(host);
    termRef.current = term;
    // Every key goes to the far end, Tab included; Ctrl+Alt+Shift hands
    // the keyboard back to the page.
    term.attachCustomKeyEventHandler((e) => {
      if (e.type === 'keydown' && e.ctrlKey && e.altKey && e.shiftKey && ['Control', 'Alt', 'Shift'].includes(e.key)) {
        e.preventDefault();
        leave(host);
        return false;
      }
      return true;
    });

    const refit = () => {
      if (!host.isConnected || host.clientWidth === 0 || host.clientHeight === 0) return;
      try {
        fit.fit();
      } catch {
        /* not laid out yet */
      }
    };
    refit();
    let frame = 0;
    const ro = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(refit);
    });
    ro.observe(host);

    const encoder = new TextEncoder();
    const send = (bytes: Uint8Array) => {
      const ws = wsRef.current;
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(bytes);
    };
    const onData = term.onData((data) => send(encoder.encode(data)));
    // Raw bytes some mouse reports use (one char = one byte).
    const onBinary = term.onBinary((data) => send(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff)));

    return () => {
      cancelAnimationFrame(frame);
      ro.disconnect();
      onData.dispose();
      onBinary.dispose();
      termRef.current = null;
      term.dispose();
    };
  }, []);

  // One socket per generation.
  useEffect(() => {
    const term = termRef.current!;
    // A new session replays or redraws what matters; start from a clean screen.
    if (generation > 0) term.reset();
    setStatus({ phase: 'connecting', reason: '' });
    const ws = openSocket(props.path, props.token);
    wsRef.current = ws;
    let open = false;

    const sendSize = () => {
      if (props.sendSize && ws.readyState === WebSocket.OPEN) {
        ws.send(JSON.stringify({ cols: term.cols, rows: term.rows }));
      }
    };
    const onResize = term.onResize(sendSize);

    ws.addEventListener('open', () => {
      open = true;
      setStatus({ phase: 'connected', reason: '' });
      sendSize();
      term.focus();
    });
    ws.addEventListener('message', (ev) => {
      if (ev.data instanceof ArrayBuffer) term.write(new Uint8Array(ev.data));
    });
    ws.addEventListener('close', (ev) => {
      if (wsRef.current !== ws) return;
      wsRef.current = null;
      setStatus({ phase: 'closed', reason: open || ev.reason ? closeReason(ev) : 'could not connect' });
      if (endsSession(ev)) endSession();
    });

    return () => {
      onResize.dispose();
      if (wsRef.current === ws) wsRef.current = null;
      ws.close(1000);
    };
  }, [props.path, props.token, props.sendSize, generation]);

  const sendKey = (data: string) => {
    const ws = wsRef.current;
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(new TextEncoder().encode(data));
    termRef.current?.focus();
  };

  const { phase, reason } = status;
  return (
    <section class="lz-console" aria-label={props.label}>
      <div class="lz-bar">
        <p class={`lz-status lz-${phase}`} role="status" aria-live="polite">
          <span class="lz-dot" aria-hidden="true" />
          {phase === 'connecting' && 'Connecting…'}
          {phase === 'connected' && 'Connected'}
          {phase === 'closed' && (
            <>
              Closed{reason && <span class="lz-reason">: {reason}</span>}
            </>
          )}
        </p>
        <span class="lz-spacer" />
        {phase === 'closed' && (
          <button type="button" class="btn btn-sm btn-primary" onClick={() => setGeneration((g) => g + 1)}>
            Reconnect
          </button>
        )}
      </div>
      <div class="lz-term-frame">
        <div class="lz-term" ref={hostRef} />
      </div>
      <div class="lz-keys" role="group" aria-label="Special keys">
        {extraKeys.map((k) => (
          <button
            key={k.label}
            type="button"
            class="btn btn-sm"
            title={k.title}
            aria-label={k.title}
            disabled={phase !== 'connected'}
            onClick={() => sendKey(k.data)}
          >
            {k.label}
          </button>
        ))}
      </div>
      <p class="lz-hint muted">
        {props.hint ? `${props.hint} ` : ''}Every key goes to the console while it has the keyboard, Tab included;
        Ctrl+Alt+Shift gives the keyboard back to the page.
      </p>
    </section>
  );
}
