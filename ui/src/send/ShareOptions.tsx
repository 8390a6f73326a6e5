import type { TicketType } from '../backend';
import { Segmented, type Segment } from '../shared/Segmented';
import type { ShareEnds } from './sendModel';

const CODE_TYPES: Segment<TicketType>[] = [
  { value: 'id', label: 'Short code', tooltip: "Short code. Needs working discovery on the receiver's network." },
  { value: 'full', label: 'Full code', tooltip: 'Full code. Use this if the short one cannot connect.' },
];

const SHARE_ENDS: Segment<ShareEnds>[] = [
  { value: 0, label: 'Never', tooltip: 'The share runs until you stop it or it is downloaded.' },
  { value: 900, label: '15 min', tooltip: 'The share stops by itself after 15 min.' },
  { value: 3600, label: '1 hour', tooltip: 'The share stops by itself after 1 hour.' },
];

interface ShareOptionsProps {
  codeType: TicketType;
  shareEnds: ShareEnds;
  onCodeType: (value: TicketType) => void;
  onShareEnds: (value: ShareEnds) => void;
}

export function ShareOptions({ codeType, shareEnds, onCodeType, onShareEnds }: ShareOptionsProps) {
  return (
    <>
      <div class="option-row">
        <span class="option-label">Code type</span>
        <Segmented label="Code type" segments={CODE_TYPES} selected={codeType} onSelect={onCodeType} />
        <p class="option-hint">
          {codeType === 'id'
            ? 'Short codes are easy to share. If the other side cannot connect, stop and share a full code.'
            : 'Full codes connect on strict networks too. They are longer.'}
        </p>
      </div>
      <div class="option-row">
        <span class="option-label">Share ends</span>
        <Segmented label="Share ends" segments={SHARE_ENDS} selected={shareEnds} onSelect={onShareEnds} />
        <p class="option-hint">The share stops by itself when the time limit runs out, even mid-download.</p>
      </div>
    </>
  );
}
