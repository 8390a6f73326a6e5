export interface Segment<T> {
  value: T;
  label: string;
  tooltip: string;
}

interface SegmentedProps<T> {
  label: string;
  segments: Segment<T>[];
  selected: T;
  onSelect: (value: T) => void;
}

export function Segmented<T extends string | number>({ label, segments, selected, onSelect }: SegmentedProps<T>) {
  return (
    <div class="segmented" role="group" aria-label={label}>
      {segments.map((segment) => (
        <button
          key={segment.value}
          type="button"
          class={segment.value === selected ? 'segment selected' : 'segment'}
          aria-pressed={segment.value === selected}
          title={segment.tooltip}
          onClick={() => onSelect(segment.value)}
        >
          {segment.label}
        </button>
      ))}
    </div>
  );
}
