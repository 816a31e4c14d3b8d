// While nobody can see the page (the window hidden to the tray), its endless
// animations stop: the engine would otherwise go on computing their frames.
export const HIDDEN_CLASS = "page-hidden";

export function pauseAnimationsWhenHidden(doc: Document = document): () => void {
  const mark = () => doc.documentElement.classList.toggle(HIDDEN_CLASS, doc.visibilityState === "hidden");
  mark();
  doc.addEventListener("visibilitychange", mark);
  return () => doc.removeEventListener("visibilitychange", mark);
}
