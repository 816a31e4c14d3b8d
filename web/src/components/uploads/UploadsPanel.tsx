import { useCallback, useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import {
  getUploadPreferences,
  listUploadJobs,
  retryUploadJob,
  setUploadPreferences,
  startAllReadyUploads,
  startUploadJob,
  subscribeUploadEvents,
  type UploadJob,
} from "../../native/uploadBridge";
import {
  formatUploadDuration,
  isUploadActive,
  uploadDayLabel,
  uploadRowStateText,
  uploadRowTone,
  uploadTimeRange,
} from "./uploadFormat";

export interface UploadsPanelProps {
  onClose: () => void;
}

function replaceJob(list: UploadJob[], job: UploadJob): UploadJob[] {
  return list.map((entry) => (entry.id === job.id ? job : entry));
}

function upsertJob(list: UploadJob[], job: UploadJob): UploadJob[] {
  return list.some((entry) => entry.id === job.id) ? replaceJob(list, job) : [...list, job];
}

interface UploadRowProps {
  job: UploadJob;
  action?: { text: string; run: (id: string) => void };
}

function UploadRow({ job, action }: UploadRowProps) {
  const tone = uploadRowTone(job.status);
  const percent = job.percent;
  return (
    <div className={`upload-row ${tone}`}>
      <div className="upload-row-top">
        <div className="upload-row-copy">
          <span className="upload-row-date">{uploadDayLabel(job)}</span>
          <span className="upload-row-time">
            {`${uploadTimeRange(job)} · ${formatUploadDuration(job.durationSeconds)}`}
          </span>
        </div>
        <span className={`upload-state ${tone}`}>{uploadRowStateText(job)}</span>
      </div>
      {isUploadActive(job.status) && (
        <div className="upload-progress">
          <div className="upload-bar">
            {percent > 0 ? (
              <div className="upload-bar-fill" style={{ width: `${percent}%` }} />
            ) : (
              <div className="upload-bar-fill indeterminate" />
            )}
          </div>
          {percent > 0 && <span className="upload-progress-value">{`${percent}%`}</span>}
        </div>
      )}
      {typeof job.lastError === "string" && job.lastError !== "" && (
        <p className="upload-error">{job.lastError}</p>
      )}
      {action && (
        <div className="upload-row-actions">
          <button
            type="button"
            className="upload-action-btn upload-action-btn--primary"
            onClick={() => action.run(job.id)}
          >
            {action.text}
          </button>
        </div>
      )}
    </div>
  );
}

/** The "Uploads" dialog: the native queue's jobs, live, with manual start and retry. */
export function UploadsPanel({ onClose }: UploadsPanelProps) {
  const [jobs, setJobs] = useState<UploadJob[]>([]);
  const [loading, setLoading] = useState(true);
  const [autoUpload, setAutoUpload] = useState(true);
  const [saving, setSaving] = useState(false);
  const open = useRef(true);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  const reload = useCallback(() => {
    listUploadJobs().then(
      (list) => {
        if (open.current) setJobs(list);
      },
      () => {},
    );
  }, []);

  useEffect(() => {
    open.current = true;
    const listed = listUploadJobs();
    listed.then(
      (list) => {
        if (open.current) setJobs(list);
      },
      () => {},
    );
    Promise.all([listed, getUploadPreferences()]).then(
      ([list, preferences]) => {
        if (!open.current) return;
        setJobs(list);
        setAutoUpload(preferences.autoUpload);
        setLoading(false);
      },
      () => {},
    );

    let release: (() => void) | null = null;
    let released = false;
    subscribeUploadEvents({
      onProgress: (job) => {
        if (open.current) setJobs((list) => upsertJob(list, job));
      },
      onCompleted: reload,
      onFailed: reload,
    }).then(
      (fn) => {
        if (released) fn();
        else release = fn;
      },
      () => {},
    );

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") onCloseRef.current();
    };
    window.addEventListener("keydown", onKeyDown);

    return () => {
      open.current = false;
      window.removeEventListener("keydown", onKeyDown);
      released = true;
      release?.();
    };
  }, [reload]);

  const uploadNow = (id: string) => {
    startUploadJob(id).then(
      (job) => {
        if (open.current) setJobs((list) => replaceJob(list, job));
      },
      reload,
    );
  };

  const retry = (id: string) => {
    retryUploadJob(id).then(
      (job) => {
        if (open.current) setJobs((list) => replaceJob(list, job));
      },
      () => {},
    );
  };

  const uploadAll = () => {
    startAllReadyUploads().then(reload, reload);
  };

  const toggleAutoUpload = (next: boolean) => {
    setSaving(true);
    setUploadPreferences(next)
      .then(
        (saved) => {
          if (open.current) setAutoUpload(saved.autoUpload);
        },
        () => {},
      )
      .finally(() => {
        if (open.current) setSaving(false);
      });
  };

  const ready = jobs.filter((job) => job.status === "ready");
  const others = jobs.filter((job) => job.status !== "ready");

  let body;
  if (loading) {
    body = <p className="uploads-empty">Loading uploads…</p>;
  } else if (jobs.length === 0) {
    body = (
      <div className="uploads-empty-state">
        <p className="uploads-empty-title">No uploads queued</p>
        <p className="uploads-empty">Finished chunks will appear here.</p>
      </div>
    );
  } else {
    body = (
      <div className="upload-list">
        {ready.length > 0 && (
          <section className="upload-section">
            <p className="upload-section-label">Ready</p>
            {ready.map((job) => (
              <UploadRow key={job.id} job={job} action={{ text: "Upload now", run: uploadNow }} />
            ))}
          </section>
        )}
        {others.length > 0 && (
          <section className="upload-section">
            <p className="upload-section-label">In progress</p>
            {others.map((job) => (
              <UploadRow
                key={job.id}
                job={job}
                action={job.status === "failed" ? { text: "Retry upload", run: retry } : undefined}
              />
            ))}
          </section>
        )}
      </div>
    );
  }

  return createPortal(
    <div className="uploads-overlay" role="presentation">
      <button type="button" className="uploads-backdrop" aria-label="Close uploads" onClick={onClose} />
      <div className="uploads-modal" role="dialog" aria-label="Uploads">
        <div className="uploads-dropdown-head">
          <div className="uploads-head-copy">
            <h2 className="uploads-dropdown-title">Uploads</h2>
            <p className="uploads-dropdown-subtitle">Chunks upload to Google Drive in the background.</p>
          </div>
          <button type="button" className="uploads-close-btn" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="uploads-toolbar">
          <label className="uploads-switch">
            <input
              type="checkbox"
              className="uploads-switch-input"
              checked={autoUpload}
              disabled={saving}
              onChange={(event) => toggleAutoUpload(event.target.checked)}
            />
            <span className="uploads-switch-track" aria-hidden="true">
              <span className="uploads-switch-thumb" />
            </span>
            <span className="uploads-switch-label">
              <span className="uploads-switch-title">Auto-upload</span>
              <span className="uploads-switch-desc">Upload each 1-hour chunk when recording finishes</span>
            </span>
          </label>
          {ready.length > 0 && (
            <button type="button" className="upload-all-btn" onClick={uploadAll}>
              {`Upload all (${ready.length})`}
            </button>
          )}
        </div>
        <div className="uploads-dropdown-body">{body}</div>
      </div>
    </div>,
    document.body,
  );
}
