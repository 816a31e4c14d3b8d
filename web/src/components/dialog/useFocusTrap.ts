// Keeps the keyboard inside a modal dialog from the moment it opens until it closes:
// focus moves into it, Tab and Shift+Tab wrap around its controls, and focus that lands
// behind it (a click, a script) is taken back. With two dialogs open, the one on the
// higher layer holds the keyboard.
import { useEffect, type RefObject } from "react";

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  '[tabindex]:not([tabindex="-1"])',
].join(",");

interface Trap {
  root: HTMLElement;
  layer: number;
}

const traps: Trap[] = [];

/** Tab, however the web view names it: WebKitGTK reports the toolkit's Shift+Tab
 * (ISO_Left_Tab) with the key value "Unidentified", though with the Tab key's code. */
function isTab(event: KeyboardEvent): boolean {
  return event.key === "Tab" || event.code === "Tab" || event.keyCode === 9;
}

/** The trap that holds the keyboard: the highest layer, the latest of equals. */
function holder(): Trap | undefined {
  let top: Trap | undefined;
  for (const trap of traps) if (!top || trap.layer >= top.layer) top = trap;
  return top;
}

export function useFocusTrap(ref: RefObject<HTMLElement | null>, layer: number): void {
  useEffect(() => {
    const root = ref.current;
    if (!root) return;
    const trap: Trap = { root, layer };
    traps.push(trap);
    const controls = () => Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE));
    const enter = () => root.focus();
    if (holder() === trap && !root.contains(document.activeElement)) enter();

    const onKeyDown = (event: KeyboardEvent) => {
      if (!isTab(event) || holder() !== trap) return;
      const items = controls();
      const active = document.activeElement;
      const outside = !root.contains(active);
      if (items.length === 0) {
        event.preventDefault();
        enter();
      } else if (event.shiftKey && (outside || active === items[0] || active === root)) {
        event.preventDefault();
        items[items.length - 1].focus();
      } else if (!event.shiftKey && (outside || active === items[items.length - 1])) {
        event.preventDefault();
        items[0].focus();
      }
    };
    const onFocusIn = (event: FocusEvent) => {
      if (holder() !== trap || !(event.target instanceof Node) || root.contains(event.target)) return;
      // Focus stepped out of the dialog past one of its ends (a key the handler above did
      // not see as Tab): it wraps round to the other end, as Tab does.
      const items = controls();
      const from = event.relatedTarget;
      if (items.length > 0 && from instanceof Node && root.contains(from)) {
        const before = event.target.compareDocumentPosition(root) & Node.DOCUMENT_POSITION_FOLLOWING;
        (before ? items[items.length - 1] : items[0]).focus();
        return;
      }
      enter();
    };
    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("focusin", onFocusIn, true);
    return () => {
      document.removeEventListener("keydown", onKeyDown, true);
      document.removeEventListener("focusin", onFocusIn, true);
      traps.splice(traps.indexOf(trap), 1);
      // A dialog still open below takes the keyboard back.
      const next = holder();
      if (next && !next.root.contains(document.activeElement)) next.root.focus();
    };
  }, [ref, layer]);
}

/** Layers as the style sheet stacks the dialogs. */
export const COOLING_LAYER = 1;
export const CONFIRM_LAYER = 2;
export const UPDATE_REQUIRED_LAYER = 3;
