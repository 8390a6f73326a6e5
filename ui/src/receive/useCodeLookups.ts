import { useEffect, useRef } from 'preact/hooks';
import { inspectTicket, previewTicket } from '../backend';
import { errorText, stripWhitespace } from '../shared/text';
import type { ReceiveAction, ReceiveState } from './receiveModel';

/** A preview reaches the sender over the network, so it waits for typing to pause. */
export const PREVIEW_PAUSE_MS = 600;

/**
 * Inspection (local, on every change) and preview (remote, after a pause) of the
 * code. Each run supersedes the earlier ones: their answers are dropped.
 * Returns a function that previews the current code at once (Enter in the field).
 */
export function useCodeLookups(
  code: string,
  active: boolean,
  dispatch: (action: ReceiveAction) => void,
  current: () => ReceiveState,
): () => void {
  const alive = useRef(true);
  const inspectRun = useRef(0);
  const previewRun = useRef(0);
  const previewWait = useRef<{ timer: ReturnType<typeof setTimeout>; fire: () => void } | null>(null);

  useEffect(
    () => () => {
      alive.current = false;
      if (previewWait.current) clearTimeout(previewWait.current.timer);
    },
    [],
  );

  const askPreview = (ticket: string, run: number) => {
    const newest = () => alive.current && run === previewRun.current;
    previewTicket(ticket).then(
      (preview) => {
        if (newest()) dispatch({ type: 'preview-answer', preview, error: '' });
      },
      (error: unknown) => {
        if (newest()) dispatch({ type: 'preview-answer', preview: null, error: errorText(error) });
      },
    );
  };

  const runPreview = (ticket: string, delayMs: number) => {
    const run = ++previewRun.current;
    if (previewWait.current) clearTimeout(previewWait.current.timer);
    previewWait.current = null;
    dispatch({ type: 'preview-begin', reading: ticket !== '' });
    if (ticket === '') return;
    const fire = () => {
      previewWait.current = null;
      askPreview(ticket, run);
    };
    if (delayMs <= 0) fire();
    else previewWait.current = { timer: setTimeout(fire, delayMs), fire };
  };

  const previewAllowed = () => {
    const { status } = current();
    return status !== 'receiving' && status !== 'finished';
  };

  useEffect(() => {
    if (!active) return;
    const ticket = stripWhitespace(code);

    const run = ++inspectRun.current;
    if (ticket === '') {
      dispatch({ type: 'inspected', inspection: null });
    } else {
      const newest = () => alive.current && run === inspectRun.current;
      inspectTicket(ticket).then(
        (inspection) => {
          if (newest()) dispatch({ type: 'inspected', inspection });
        },
        () => {
          if (newest()) dispatch({ type: 'inspected', inspection: null });
        },
      );
    }

    if (previewAllowed()) runPreview(ticket, PREVIEW_PAUSE_MS);
  }, [code, active]);

  return () => {
    if (!active || !previewAllowed()) return;
    const wait = previewWait.current;
    if (wait) {
      clearTimeout(wait.timer);
      wait.fire();
      return;
    }
    const state = current();
    const ticket = stripWhitespace(state.code);
    // A lookup already under way is left to answer; otherwise ask again (a retry
    // after a failed preview, for instance).
    if (ticket !== '' && !state.reading) runPreview(ticket, 0);
  };
}
