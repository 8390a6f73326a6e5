export const SAVE_DIR_KEY = 'zof.saveDir';

/** The folder chosen last time, or null; storage that cannot be read counts as empty. */
export function rememberedSaveDir(): string | null {
  try {
    const value = window.localStorage.getItem(SAVE_DIR_KEY);
    return value ? value : null;
  } catch {
    return null;
  }
}

export function rememberSaveDir(dir: string): void {
  try {
    window.localStorage.setItem(SAVE_DIR_KEY, dir);
  } catch {
    // Not remembering the folder costs one more choice next time; nothing else.
  }
}
