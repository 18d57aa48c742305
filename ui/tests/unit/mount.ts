// Rendering components into the test document with Preact's own act(): mount, events, settling.
import {render, type ComponentChild} from 'preact';
import {act} from 'preact/test-utils';

const roots: HTMLElement[] = [];

export function mount(vnode: ComponentChild): HTMLElement {
  const c = document.createElement('div');
  document.body.appendChild(c);
  act(() => render(vnode, c));
  roots.push(c);
  return c;
}

export function unmountAll(): void {
  for (const c of roots) {
    act(() => render(null, c));
    c.remove();
  }
  roots.length = 0;
}

/** Lets pending promises and zero-delay timers run, then re-renders. */
export async function settle(times = 3): Promise<void> {
  for (let i = 0; i < times; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
}

export function click(el: Element | null | undefined): void {
  if (!el) throw new Error('nothing to click');
  act(() => {
    el.dispatchEvent(new MouseEvent('click', {bubbles: true}));
  });
}

/** Sets a field's value and fires the change event a user's edit ends with. */
export function change(el: Element | null | undefined, value: string | boolean): void {
  if (!el) throw new Error('no field');
  act(() => {
    if (typeof value === 'boolean') (el as HTMLInputElement).checked = value;
    else (el as HTMLInputElement).value = value;
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
  });
}

/** The first element whose own text is exactly `text`. */
export function byText(root: ParentNode, text: string): HTMLElement | undefined {
  return [...root.querySelectorAll<HTMLElement>('*')].find((e) => e.textContent === text &&
    [...e.children].every((ch) => ch.textContent !== text));
}
