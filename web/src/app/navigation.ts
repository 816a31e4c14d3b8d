// Full loads of the page. Kept apart so that tests can watch them: a test environment
// cannot leave the page.

/** Leaves for another address, keeping this page in the history. */
export function assignLocation(url: string): void {
  window.location.assign(url);
}

/** Loads another address in this page's place in the history. */
export function replaceLocation(url: string): void {
  window.location.replace(url);
}
