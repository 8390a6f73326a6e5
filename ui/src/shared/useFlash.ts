import { useEffect, useRef, useState } from 'preact/hooks';

/** A flag that turns itself off again, as the "Copied" confirmations do. */
export function useFlash(durationMs: number): [boolean, () => void, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const stop = () => {
    clearTimeout(timer.current);
    timer.current = undefined;
  };
  useEffect(() => stop, []);
  const flash = () => {
    stop();
    setOn(true);
    timer.current = setTimeout(() => {
      timer.current = undefined;
      setOn(false);
    }, durationMs);
  };
  const reset = () => {
    stop();
    setOn(false);
  };
  return [on, flash, reset];
}
