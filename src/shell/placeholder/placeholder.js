// The page of a build without the interface: the bridge's page side and the
// ready marker, nothing else.
const pending = new Map();
window.__zofBridge = {
  resolve(id, ok, payload) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    const value = JSON.parse(payload);
    if (ok) p.resolve(value); else p.reject(new Error(value));
  },
  event() {},
  emit() {},
};
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => e.preventDefault());
document.documentElement.dataset.zofReady = '1';
