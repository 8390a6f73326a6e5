import { StorageBlock } from '../footer/StorageBlock';
import { ArrowDownIcon, ArrowUpIcon, BrandMark } from '../shared/icons';

export type ViewName = 'send' | 'receive';

interface SidebarProps {
  shown: ViewName;
  onShow: (view: ViewName) => void;
  onDiagnostics: () => void;
}

function NavItem({ view, shown, onShow }: { view: ViewName; shown: ViewName; onShow: (view: ViewName) => void }) {
  const active = view === shown;
  return (
    <button
      type="button"
      class={active ? 'nav-item active' : 'nav-item'}
      aria-current={active ? 'page' : undefined}
      onClick={() => onShow(view)}
    >
      {view === 'send' ? <ArrowUpIcon size={17} /> : <ArrowDownIcon size={17} />}
      {view === 'send' ? 'Send' : 'Receive'}
    </button>
  );
}

export function Sidebar({ shown, onShow, onDiagnostics }: SidebarProps) {
  return (
    <aside class="sidebar">
      <div class="brand">
        <BrandMark />
        <span class="brand-name">zof</span>
      </div>
      <nav class="nav" aria-label="Main">
        <NavItem view="send" shown={shown} onShow={onShow} />
        <NavItem view="receive" shown={shown} onShow={onShow} />
      </nav>
      <div class="sidebar-footer">
        <StorageBlock />
        <button type="button" class="btn btn-ghost btn-small btn-block" onClick={onDiagnostics}>
          Diagnostics
        </button>
      </div>
    </aside>
  );
}
