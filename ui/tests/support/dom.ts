import { render, type ComponentChild } from 'preact';
import { act } from 'preact/test-utils';

export interface Mounted {
  container: HTMLElement;
  unmount(): void;
}

export async function mount(vnode: ComponentChild): Promise<Mounted> {
  const container = document.createElement('div');
  document.body.append(container);
  await act(() => {
    render(vnode, container);
  });
  await settle();
  return {
    container,
    unmount() {
      render(null, container);
      container.remove();
    },
  };
}

/** Lets answers, events and redraws that are already due run to the end. */
export async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  });
}

/** Runs something that changes the page (a click, an event) and waits for its effects. */
export async function run(change: () => unknown): Promise<void> {
  await act(async () => {
    await change();
  });
  await settle();
}

const textOf = (element: Element) => (element.textContent ?? '').replace(/\s+/g, ' ').trim();

/** The innermost elements whose whole text is exactly the given text. */
export function allByText(root: ParentNode, text: string): HTMLElement[] {
  const hits = Array.from(root.querySelectorAll<HTMLElement>('*')).filter((element) => textOf(element) === text);
  return hits.filter((element) => !hits.some((other) => other !== element && element.contains(other)));
}

export function queryText(root: ParentNode, text: string): HTMLElement | null {
  return allByText(root, text)[0] ?? null;
}

export function getText(root: ParentNode, text: string): HTMLElement {
  const element = queryText(root, text);
  if (!element) throw new Error(`no element reads "${text}" in: ${textOf(root as Element)}`);
  return element;
}

export function button(root: ParentNode, label: string): HTMLButtonElement {
  const found = Array.from(root.querySelectorAll('button')).find((element) => textOf(element) === label);
  if (!found) throw new Error(`no button "${label}"`);
  return found;
}

export function queryButton(root: ParentNode, label: string): HTMLButtonElement | null {
  return Array.from(root.querySelectorAll('button')).find((element) => textOf(element) === label) ?? null;
}

export const click = (element: HTMLElement) => run(() => element.click());

export function typeInto(field: HTMLTextAreaElement | HTMLInputElement, value: string): Promise<void> {
  return run(() => {
    field.value = value;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export function pressKey(element: Element, key: string): Promise<void> {
  return run(() => element.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })));
}

export const pageText = (root: Element) => textOf(root);
