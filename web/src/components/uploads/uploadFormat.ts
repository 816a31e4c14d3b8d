// Texts and tones of one row of the uploads panel, from the job alone.
import type { UploadJob, UploadStatus } from "../../native/uploadBridge";

export type UploadTone = "done" | "error" | "ready" | "uploading" | "processing";

export function uploadStatusLabel(job: Pick<UploadJob, "status" | "percent">): string {
  switch (job.status) {
    case "ready":
      return "Ready to upload";
    case "creating":
      return "Preparing…";
    case "uploading":
      return `Uploading ${job.percent}%`;
    case "finalizing":
      return "Saving…";
    case "completed":
      return "Saved to Drive";
    case "failed":
      return "Failed";
    default:
      return "Queued…";
  }
}

export function uploadRowStateText(job: Pick<UploadJob, "status" | "percent">): string {
  if (job.status === "uploading" && job.percent === 0) return "Uploading…";
  return uploadStatusLabel(job);
}

export function uploadRowTone(status: UploadStatus | string): UploadTone {
  switch (status) {
    case "completed":
      return "done";
    case "failed":
      return "error";
    case "ready":
      return "ready";
    case "uploading":
    case "finalizing":
      return "uploading";
    default:
      return "processing";
  }
}

export function isUploadActive(status: UploadStatus | string): boolean {
  return status === "pending" || status === "creating" || status === "uploading" || status === "finalizing";
}

/** "HH:MM–HH:MM" from the local time texts; short texts give what they have. */
export function uploadTimeRange(job: Pick<UploadJob, "startedAt" | "endedAt">): string {
  return `${(job.startedAt ?? "").slice(11, 16)}–${(job.endedAt ?? "").slice(11, 16)}`;
}

// One formatter for every row: making one per call costs more than the rest of a row.
let dayFormat: Intl.DateTimeFormat | null = null;

export function uploadDayLabel(job: Pick<UploadJob, "startedAt" | "label">): string {
  const day = (job.startedAt ?? "").slice(0, 10);
  if (day === "") {
    const label = job.label ?? "";
    const dot = label.indexOf("·");
    return (dot === -1 ? label : label.slice(0, dot)).trim();
  }
  // Noon keeps any zone or daylight-saving shift from moving the day.
  const noon = new Date(`${day}T12:00:00`);
  if (Number.isNaN(noon.getTime())) return day;
  dayFormat ??= new Intl.DateTimeFormat(undefined, { weekday: "short", month: "short", day: "numeric" });
  return dayFormat.format(noon);
}

export function formatUploadDuration(totalSeconds: number): string {
  const seconds = Math.max(0, Math.floor(totalSeconds));
  if (seconds < 60) return `${seconds}s`;
  if (seconds < 3600) {
    const m = Math.floor(seconds / 60);
    const r = seconds % 60;
    return r > 0 ? `${m}m ${r}s` : `${m} min`;
  }
  const h = Math.floor(seconds / 3600);
  const u = Math.floor((seconds % 3600) / 60);
  return u > 0 ? `${h}h ${u}m` : `${h}h`;
}
