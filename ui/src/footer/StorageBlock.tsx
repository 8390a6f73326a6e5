import { useEffect, useRef, useState } from 'preact/hooks';
import { clearCache, getCacheInfo, type CacheInfo } from '../backend';
import { formatBytes } from '../shared/format';
import { errorText } from '../shared/text';

export const CACHE_POLL_MS = 10_000;

const folders = (count: number): string => (count === 1 ? 'folder' : 'folders');

export function cacheLine(info: CacheInfo | null): string {
  if (!info || info.bytes === 0) return 'Empty';
  return `${formatBytes(info.bytes)} · ${info.caches} ${folders(info.caches)}`;
}

const EMPTY: CacheInfo = { bytes: 0, caches: 0 };

export function StorageBlock() {
  const [info, setInfo] = useState<CacheInfo | null>(null);
  const [clearing, setClearing] = useState(false);
  const [note, setNote] = useState('');
  const [error, setError] = useState('');
  const alive = useRef(true);

  const refresh = () =>
    getCacheInfo().then(
      (answer) => {
        if (alive.current) setInfo(answer);
      },
      // The size is only a hint: an unanswered question shows an empty cache.
      () => {
        if (alive.current) setInfo(EMPTY);
      },
    );

  useEffect(() => {
    refresh();
    const timer = setInterval(refresh, CACHE_POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, []);

  const clear = async () => {
    setNote('');
    setError('');
    setClearing(true);
    try {
      const cleared = await clearCache();
      if (!alive.current) return;
      setNote(`Cleared ${formatBytes(cleared.freedBytes)} (${cleared.removed} ${folders(cleared.removed)}).`);
      const answer = await getCacheInfo();
      if (alive.current) setInfo(answer);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    } finally {
      if (alive.current) setClearing(false);
    }
  };

  return (
    <div class="cache-block">
      <div class="cache-head">
        <div class="cache-text">
          <div class="cache-label">Download cache</div>
          <div class="cache-size">{cacheLine(info)}</div>
        </div>
        <button
          type="button"
          class="btn btn-ghost btn-small"
          disabled={clearing || !info || info.bytes === 0}
          onClick={clear}
        >
          {clearing ? 'Clearing…' : 'Clear'}
        </button>
      </div>
      {note && (
        <p class="cache-note" role="status">
          {note}
        </p>
      )}
      {error && (
        <p class="cache-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
