// The upload queue's commands and events. Guarded wrappers answer a fixed fallback
// outside the desktop shell without calling; unguarded ones call anyway and so fail
// there. Native rejections reach the caller unchanged.
import { API_BASE_URL } from "../config";
import { invokeCommand, isDesktopShell, subscribeNativeEvent, type Unsubscribe } from "./bridge";

export type UploadStatus =
  | "ready"
  | "pending"
  | "creating"
  | "uploading"
  | "finalizing"
  | "completed"
  | "failed";

/** The fields of a queued job that the page reads. */
export interface UploadJob {
  id: string;
  label: string;
  durationSeconds: number;
  startedAt: string;
  endedAt: string;
  status: UploadStatus;
  percent: number;
  lastError: string | null;
  [other: string]: unknown;
}

export interface UploadPreferences {
  autoUpload: boolean;
}

export interface UploadFailure {
  jobId: string;
  error: string;
}

export async function setUploadSession(accessToken: string, refreshToken: string, userId?: string): Promise<void> {
  if (!isDesktopShell()) return;
  const args: Record<string, unknown> = { apiBase: API_BASE_URL, accessToken, refreshToken };
  if (userId) args.userId = userId;
  await invokeCommand("set_upload_session", args);
}

export async function clearUploadSession(): Promise<void> {
  if (!isDesktopShell()) return;
  await invokeCommand("clear_upload_session");
}

export function getUploadPreferences(): Promise<UploadPreferences> {
  if (!isDesktopShell()) return Promise.resolve({ autoUpload: true });
  return invokeCommand<UploadPreferences>("get_upload_preferences");
}

export function setUploadPreferences(autoUpload: boolean): Promise<UploadPreferences> {
  return invokeCommand<UploadPreferences>("set_upload_preferences", { autoUpload });
}

export function listUploadJobs(): Promise<UploadJob[]> {
  if (!isDesktopShell()) return Promise.resolve([]);
  return invokeCommand<UploadJob[]>("list_upload_jobs");
}

export function startUploadJob(jobId: string): Promise<UploadJob> {
  return invokeCommand<UploadJob>("start_upload_job_cmd", { jobId });
}

export function startAllReadyUploads(): Promise<number> {
  if (!isDesktopShell()) return Promise.resolve(0);
  return invokeCommand<number>("start_all_ready_uploads_cmd");
}

export function retryUploadJob(jobId: string): Promise<UploadJob> {
  return invokeCommand<UploadJob>("retry_upload_job", { jobId });
}

export function pendingUploadCount(): Promise<number> {
  if (!isDesktopShell()) return Promise.resolve(0);
  return invokeCommand<number>("pending_upload_count");
}

export interface UploadEventHandlers {
  onProgress?: (job: UploadJob) => void;
  onCompleted?: (jobId: string) => void;
  onFailed?: (failure: UploadFailure) => void;
}

/**
 * Listens to the worker's upload events; resolves to one release function once every
 * listen is in place. Unguarded: outside the shell it rejects. If one listen fails,
 * those already in place are released before the rejection.
 */
export async function subscribeUploadEvents(handlers: UploadEventHandlers): Promise<Unsubscribe> {
  const releases: Unsubscribe[] = [];
  const releaseAll = () => releases.forEach((release) => release());
  try {
    if (handlers.onProgress) {
      const fn = handlers.onProgress;
      releases.push(await subscribeNativeEvent<UploadJob>("upload://progress", (e) => fn(e.payload)));
    }
    if (handlers.onCompleted) {
      const fn = handlers.onCompleted;
      releases.push(await subscribeNativeEvent<string>("upload://completed", (e) => fn(e.payload)));
    }
    if (handlers.onFailed) {
      const fn = handlers.onFailed;
      releases.push(await subscribeNativeEvent<UploadFailure>("upload://failed", (e) => fn(e.payload)));
    }
  } catch (error) {
    releaseAll();
    throw error;
  }
  return releaseAll;
}

/** Payload of "session://tokens-refreshed": the tokens the native side now holds, the
 * refresh token it spent for them and the account they belong to. */
export interface RefreshedTokens {
  accessToken: string;
  refreshToken: string;
  expiresAt?: number | null;
  spentRefreshToken?: string;
  userId?: string;
}

export function subscribeTokensRefreshed(
  handler: (tokens: RefreshedTokens) => void,
): Promise<Unsubscribe> {
  return subscribeNativeEvent<RefreshedTokens>("session://tokens-refreshed", (e) => handler(e.payload));
}
