import type { Ref } from 'preact';
import { ErrorBanner, SuccessBanner } from '../shared/Banner';

interface FinishedBlockProps {
  blockRef: Ref<HTMLDivElement>;
  savedName: string | null;
  fromCache: boolean;
  launchError: string;
  onOpen: () => void;
  onReveal: () => void;
}

export function savedText(savedName: string | null, fromCache: boolean): string {
  const saved = savedName === null ? 'Saved.' : `Saved as ${savedName}.`;
  return fromCache ? `${saved} Already on this device, brought back from the cache.` : saved;
}

export function FinishedBlock(props: FinishedBlockProps) {
  return (
    <div class="finished-block" ref={props.blockRef}>
      <SuccessBanner>{savedText(props.savedName, props.fromCache)}</SuccessBanner>
      <div class="button-pair">
        <button type="button" class="btn btn-primary" onClick={props.onOpen}>
          Open file
        </button>
        <button type="button" class="btn btn-ghost" onClick={props.onReveal}>
          Show in folder
        </button>
      </div>
      {props.launchError && <ErrorBanner>{props.launchError}</ErrorBanner>}
    </div>
  );
}
