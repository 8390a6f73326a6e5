import { useRef, useState } from 'preact/hooks';

/**
 * A reducer whose latest state can be read at once, also from callbacks that
 * run before the next redraw (a second drop in the same tick, a late answer).
 */
export function useModel<S, A>(
  reduce: (state: S, action: A) => S,
  initial: () => S,
): [S, (action: A) => void, () => S] {
  const [state, setState] = useState(initial);
  const latest = useRef<{ state: S; dispatch: (action: A) => void; get: () => S } | null>(null);
  if (!latest.current) {
    const box = {
      state,
      dispatch: (action: A) => {
        const next = reduce(box.state, action);
        if (next !== box.state) {
          box.state = next;
          setState(next);
        }
      },
      get: () => box.state,
    };
    latest.current = box;
  }
  return [state, latest.current.dispatch, latest.current.get];
}
