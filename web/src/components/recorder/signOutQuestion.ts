// What the sign-out question says waits: uploads that are running are not the same
// news as recordings that only wait for "Upload now".
import type { UploadJob } from "../../native/uploadBridge";

/** The automatic retries a failed job gets before it waits for the worker. */
const RETRIES = 5;

const count = (n: number, first: boolean) =>
  first ? `${n} recording${n === 1 ? " is" : "s are"}` : `${n} ${n === 1 ? "is" : "are"}`;

/** The question for the jobs still pending, or null when none is. */
export function signOutQuestion(jobs: readonly UploadJob[]): string | null {
  let uploading = 0;
  let ready = 0;
  let retrying = 0;
  for (const job of jobs) {
    if (job.status === "ready") ready++;
    else if (job.status === "failed") {
      if (Number(job.attempts ?? 0) < RETRIES) retrying++;
    } else if (job.status !== "completed") uploading++;
  }
  const parts: string[] = [];
  for (const [n, what] of [
    [uploading, "still uploading"],
    [ready, "ready to upload"],
    [retrying, "waiting to retry"],
  ] as const) {
    if (n > 0) parts.push(`${count(n, parts.length === 0)} ${what}`);
  }
  if (parts.length === 0) return null;
  const said = parts.length === 1 ? parts[0] : `${parts.slice(0, -1).join(", ")} and ${parts[parts.length - 1]}`;
  return `${said}. Sign out anyway?`;
}

/** When the queue cannot be read: the count alone. */
export function signOutQuestionForCount(pending: number): string {
  return `${pending} upload${pending === 1 ? " is" : "s are"} still waiting. Sign out anyway?`;
}
