import type { ComponentChildren } from 'preact';

interface IconProps {
  size?: number;
  class?: string;
}

function LineIcon({ size = 18, class: className, children }: IconProps & { children: ComponentChildren }) {
  return (
    <svg
      class={className ? `icon ${className}` : 'icon'}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export const ArrowUpIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M12 20V4M5.5 10.5L12 4l6.5 6.5" />
  </LineIcon>
);

export const ArrowDownIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M12 4v16M18.5 13.5L12 20l-6.5-6.5" />
  </LineIcon>
);

export const CopyIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <rect x="9" y="9" width="12" height="12" rx="2.5" />
    <path d="M15 5.5V5a2 2 0 0 0-2-2H5a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h.5" />
  </LineIcon>
);

export const CheckIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M4.5 12.5l5 5L19.5 7" />
  </LineIcon>
);

export const WarningIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M10.27 3.99L2.3 17.8A2 2 0 0 0 4.03 20.8h15.94a2 2 0 0 0 1.73-3L13.73 3.99a2 2 0 0 0-3.46 0z" />
    <path d="M12 9.5v4M12 17h.01" />
  </LineIcon>
);

export const FileIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M14 2.5H6.5a2 2 0 0 0-2 2v15a2 2 0 0 0 2 2h11a2 2 0 0 0 2-2V8z" />
    <path d="M14 2.5V8h5.5" />
  </LineIcon>
);

export const FolderIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M3 6.5a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2v8.5a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
  </LineIcon>
);

export const LinkIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <path d="M10 14a4.5 4.5 0 0 0 6.36 0l3.18-3.18a4.5 4.5 0 0 0-6.36-6.36l-1.1 1.1" />
    <path d="M14 10a4.5 4.5 0 0 0-6.36 0l-3.18 3.18a4.5 4.5 0 0 0 6.36 6.36l1.1-1.1" />
  </LineIcon>
);

export const LockIcon = (props: IconProps) => (
  <LineIcon {...props}>
    <rect x="4" y="10.5" width="16" height="11" rx="2.5" />
    <path d="M8 10.5V7a4 4 0 0 1 8 0v3.5" />
  </LineIcon>
);

/** The brand mark: an up arrow beside a down arrow on the accent square. */
export function BrandMark() {
  return (
    <svg class="brand-mark" width="30" height="30" viewBox="0 0 32 32" aria-hidden="true" focusable="false">
      <rect x="1" y="1" width="30" height="30" rx="8" fill="#2f7bff" />
      <path
        d="M11 20V10M11 10l-3.5 3.5M11 10l3.5 3.5M21 12v10m0 0l-3.5-3.5M21 22l3.5-3.5"
        fill="none"
        stroke="#ffffff"
        stroke-width="2.4"
        stroke-linecap="round"
        stroke-linejoin="round"
      />
    </svg>
  );
}
