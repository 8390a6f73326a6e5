import type { ComponentChildren } from 'preact';
import { CheckIcon, WarningIcon } from './icons';

type Tone = 'error' | 'warn' | 'ok' | 'info';

interface BannerProps {
  tone: Tone;
  /** Info and success banners that report a change are read out as status messages. */
  announce?: boolean;
  icon?: ComponentChildren;
  children: ComponentChildren;
}

export function Banner({ tone, announce = false, icon, children }: BannerProps) {
  const role = tone === 'error' ? 'alert' : announce ? 'status' : undefined;
  return (
    <div class={`banner banner-${tone}`} role={role}>
      {icon}
      <div class="banner-text">{children}</div>
    </div>
  );
}

export const ErrorBanner = ({ children }: { children: ComponentChildren }) => (
  <Banner tone="error" icon={<WarningIcon />}>
    {children}
  </Banner>
);

export const SuccessBanner = ({ children, pop = false }: { children: ComponentChildren; pop?: boolean }) => (
  <Banner tone="ok" announce icon={<CheckIcon class={pop ? 'pop-in' : undefined} />}>
    {children}
  </Banner>
);
