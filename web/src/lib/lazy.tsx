// Loads a component from a separately built bundle the first time it is
// shown (the consoles and the API document stay out of the main bundle).
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';

export function Lazy<P extends object>(props: {
  load: () => Promise<{ default: ComponentType<P> }>;
  props: P;
  label: string;
}) {
  const [C, setC] = useState<ComponentType<P> | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    props
      .load()
      .then((m) => live && setC(() => m.default))
      .catch((e) => live && setError(String(e?.message ?? e)));
    return () => {
      live = false;
    };
  }, [props.load]);
  if (error) return <p role="alert">Could not load the {props.label}: {error}</p>;
  if (!C) return <p class="muted" role="status">Loading the {props.label}…</p>;
  return <C {...props.props} />;
}
