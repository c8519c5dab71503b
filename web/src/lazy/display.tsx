// A VM's screen through noVNC. The daemon's display socket is not a plain
// VNC WebSocket: it wants the session token as its first (text) message and
// answers with a text {"type":"ready"} once it reached QEMU's VNC server;
// only then do the RFB bytes flow, as binary messages. So the socket is
// opened here, and noVNC is handed the already open WebSocket after "ready"
// (RFB accepts a WebSocket instead of a URL and takes over its on* handlers;
// the text message never reaches it because it is consumed before).
import RFB from '@novnc/novnc';
import './lazy.css';
import { useEffect, useRef, useState } from 'preact/hooks';
import { endSession } from '../lib/api';
import { closeReason, endsSession, openSocket } from '../lib/live';

type Phase = 'connecting' | 'connected' | 'disconnected';

interface Status {
  phase: Phase;
  reason: string;
}

export default function Display(props: { vmId: string; token: string }) {
  const frameRef = useRef<HTMLDivElement>(null);
  const screenRef = useRef<HTMLDivElement>(null);
  const cadRef = useRef<HTMLButtonElement>(null);
  const rfbRef = useRef<RFB | null>(null);
  const [status, setStatus] = useState<Status>({ phase: 'connecting', reason: '' });
  const [size, setSize] = useState<{ w: number; h: number } | null>(null);
  const [generation, setGeneration] = useState(0);

  useEffect(() => {
    const target = screenRef.current!;
    setStatus({ phase: 'connecting', reason: '' });
    const ws = openSocket('/vms/' + encodeURIComponent(props.vmId) + '/display', props.token);
    let rfb: RFB | null = null;
    let closed: CloseEvent | null = null;
    let done = false;
    let sizeWatch: MutationObserver | null = null;

    const finish = (reason: string) => {
      if (done) return;
      done = true;
      rfbRef.current = null;
      sizeWatch?.disconnect();
      setStatus({ phase: 'disconnected', reason });
    };

    // Follows the framebuffer's size (noVNC sets the canvas' width/height
    // attributes) so the frame keeps the screen's aspect ratio.
    const watchSize = () => {
      const canvas = target.querySelector('canvas');
      if (!canvas) return;
      const read = () => {
        if (canvas.width > 0 && canvas.height > 0) setSize({ w: canvas.width, h: canvas.height });
      };
      read();
      sizeWatch = new MutationObserver(read);
      sizeWatch.observe(canvas, { attributes: true, attributeFilter: ['width', 'height'] });
    };

    const onMessage = (ev: MessageEvent) => {
      if (typeof ev.data !== 'string' || rfb) return;
      let msg: { type?: string; error?: string };
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (msg.type !== 'ready') return;
      ws.removeEventListener('message', onMessage);
      try {
        rfb = new RFB(target, ws, { shared: true });
      } catch (e) {
        ws.close(1000);
        finish(e instanceof Error ? e.message : String(e));
        return;
      }
      rfbRef.current = rfb;
      rfb.scaleViewport = true;
      rfb.resizeSession = false;
      rfb.clipViewport = false;
      rfb.focusOnClick = true;
      rfb.background = 'var(--screen, #0b0d10)';
      rfb.addEventListener('connect', () => {
        setStatus({ phase: 'connected', reason: '' });
        // Reachable with Tab, not only by clicking, and named for screen
        // readers: keys typed while it has focus go to the VM.
        const canvas = target.querySelector('canvas');
        if (canvas) {
          canvas.tabIndex = 0;
          canvas.setAttribute('role', 'application');
          canvas.setAttribute('aria-label', "VM screen (Ctrl+Alt+Shift returns the keyboard)");
        }
        watchSize();
      });
      rfb.addEventListener('disconnect', (e: Event) => {
        const clean = (e as CustomEvent<{ clean: boolean }>).detail?.clean;
        finish(closed ? closeReason(closed) : clean ? 'the server closed the connection' : 'the connection was lost');
      });
      rfb.addEventListener('securityfailure', (e: Event) => {
        const d = (e as CustomEvent<{ status: number; reason?: string }>).detail;
        finish(d?.reason || 'the VNC server refused the connection');
      });
      rfb.addEventListener('credentialsrequired', () => {
        // QEMU's display socket needs no VNC password; if it ever asks,
        // there is nothing sensible to answer.
        finish('the VNC server asks for credentials');
        rfb?.disconnect();
      });
    };
    ws.addEventListener('message', onMessage);
    ws.addEventListener('close', (ev) => {
      closed = ev;
      if (endsSession(ev)) endSession();
      // Before "ready" noVNC is not involved; afterwards its disconnect
      // event reports the end (this listener runs first and leaves the
      // reason for it).
      if (!rfb) finish(closeReason(ev));
    });

    return () => {
      done = true;
      sizeWatch?.disconnect();
      rfbRef.current = null;
      if (rfb) {
        try {
          rfb.disconnect();
        } catch {
          /* already gone */
        }
      } else {
        ws.close(1000);
      }
    };
  }, [props.vmId, props.token, generation]);

  // Ctrl+Alt+Shift hands the keyboard back to the page: while the screen has
  // focus every key (Tab included) goes to the VM.
  useEffect(() => {
    const frame = frameRef.current!;
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && e.altKey && e.shiftKey && ['Control', 'Alt', 'Shift'].includes(e.key)) {
        e.preventDefault();
        e.stopPropagation();
        const rfb = rfbRef.current;
        if (rfb) {
          // The guest saw Ctrl and Alt go down; their key-ups will happen
          // outside the screen, so release them now (X11 keysyms).
          rfb.sendKey(0xffe3, 'ControlLeft', false);
          rfb.sendKey(0xffe4, 'ControlRight', false);
          rfb.sendKey(0xffe9, 'AltLeft', false);
          rfb.sendKey(0xffea, 'AltRight', false);
          rfb.blur();
        }
        cadRef.current?.focus();
      }
    };
    frame.addEventListener('keydown', onKey, true);
    return () => frame.removeEventListener('keydown', onKey, true);
  }, []);

  const fullscreen = () => {
    const frame = frameRef.current;
    if (!frame) return;
    if (document.fullscreenElement) void document.exitFullscreen();
    else void frame.requestFullscreen?.().then(() => rfbRef.current?.focus());
  };

  const { phase, reason } = status;
  const frameStyle = size
    ? { aspectRatio: `${size.w} / ${size.h}`, maxWidth: `calc(var(--lz-screen-max-h) * ${size.w / size.h})` }
    : undefined;
  return (
    <section class="lz-console lz-display" aria-label="Display">
      <div class="lz-bar">
        <p class={`lz-status lz-${phase === 'disconnected' ? 'closed' : phase}`} role="status" aria-live="polite">
          <span class="lz-dot" aria-hidden="true" />
          {phase === 'connecting' && 'Connecting…'}
          {phase === 'connected' && (
            <>
              Connected{size && <span class="lz-reason muted"> · {size.w}×{size.h}</span>}
            </>
          )}
          {phase === 'disconnected' && (
            <>
              Disconnected{reason && <span class="lz-reason">: {reason}</span>}
            </>
          )}
        </p>
        <span class="lz-spacer" />
        <button
          type="button"
          class="btn btn-sm"
          ref={cadRef}
          disabled={phase !== 'connected'}
          onClick={() => {
            rfbRef.current?.sendCtrlAltDel();
            rfbRef.current?.focus();
          }}
        >
          Send Ctrl+Alt+Del
        </button>
        <button type="button" class="btn btn-sm" disabled={phase !== 'connected'} onClick={fullscreen}>
          Full screen
        </button>
        {phase === 'disconnected' && (
          <button type="button" class="btn btn-sm btn-primary" onClick={() => setGeneration((g) => g + 1)}>
            Reconnect
          </button>
        )}
      </div>
      <div class="lz-screen-frame" ref={frameRef} style={frameStyle}>
        <div class="lz-screen" ref={screenRef} />
        {phase !== 'connected' && (
          <div class="lz-screen-msg" aria-hidden="true">
            {phase === 'connecting' ? 'Connecting to the display…' : `Disconnected${reason ? `: ${reason}` : ''}`}
          </div>
        )}
      </div>
      <p class="lz-hint muted">
        Click the screen to type into the VM; Ctrl+Alt+Shift gives the keyboard back to the page.
      </p>
    </section>
  );
}
