import { memo, useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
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
  const at = list.findIndex((entry) => entry.id === job.id);
  if (at === -1) return list;
  const next = list.slice();
  next[at] = job;
  return next;
}

function upsertJob(list: UploadJob[], job: UploadJob): UploadJob[] {
  return list.some((entry) => entry.id === job.id) ? replaceJob(list, job) : [...list, job];
}

// A queue can hold tens of thousands of jobs: a section renders its first rows and
// more as its last rendered row scrolls near, so opening the panel costs the same
// whatever the queue's length.
const FIRST_ROWS = 20;
const MORE_ROWS = 60;

interface UploadRowProps {
  job: UploadJob;
  actionText?: string;
  run?: (id: string) => void;
  rowRef?: RefObject<HTMLDivElement | null>;
}

const UploadRow = memo(function UploadRow({ job, actionText, run, rowRef }: UploadRowProps) {
  const tone = uploadRowTone(job.status);
  const percent = job.percent;
  return (
    <div className={`upload-row ${tone}`} ref={rowRef}>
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
      {actionText && run && (
        <div className="upload-row-actions">
          <button
            type="button"
            className="upload-action-btn upload-action-btn--primary"
            onClick={() => run(job.id)}
          >
            {actionText}
          </button>
        </div>
      )}
    </div>
  );
});

interface UploadSectionProps {
  label: string;
  jobs: UploadJob[];
  scrollRoot: RefObject<HTMLDivElement | null>;
  action: (job: UploadJob) => { text: string; run: (id: string) => void } | undefined;
}

function UploadSection({ label, jobs, scrollRoot, action }: UploadSectionProps) {
  // Without a way to see the end come near, every row is rendered.
  const windowed = typeof IntersectionObserver !== "undefined";
  const [limit, setLimit] = useState(FIRST_ROWS);
  const cut = windowed && jobs.length > limit;
  const shown = cut ? jobs.slice(0, limit) : jobs;
  const last = useRef<HTMLDivElement | null>(null);
  // A reload may put another job last: the watch follows the row, not the count.
  const lastId = cut ? shown[shown.length - 1].id : null;

  useEffect(() => {
    const row = last.current;
    if (!cut || !row) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) setLimit((n) => n + MORE_ROWS);
      },
      { root: scrollRoot.current, rootMargin: "0px 0px 800px 0px" },
    );
    observer.observe(row);
    return () => observer.disconnect();
  }, [cut, lastId, scrollRoot]);

  return (
    <section className="upload-section">
      <p className="upload-section-label">{label}</p>
      {shown.map((job, i) => {
        const a = action(job);
        return (
          <UploadRow
            key={job.id}
            job={job}
            actionText={a?.text}
            run={a?.run}
            rowRef={cut && i === shown.length - 1 ? last : undefined}
          />
        );
      })}
    </section>
  );
}

/** The "Uploads" dialog: the native queue's jobs, live, with manual start and retry. */
export function UploadsPanel({ onClose }: UploadsPanelProps) {
  const [jobs, setJobs] = useState<UploadJob[]>([]);
  const [loading, setLoading] = useState(true);
  const [autoUpload, setAutoUpload] = useState(true);
  const [saving, setSaving] = useState(false);
  const open = useRef(true);
  const body = useRef<HTMLDivElement | null>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const reloading = useRef({ running: false, again: false });

  // One listing at a time: reloads asked for while one runs become one more after
  // it, so a burst of events cannot pile listings of a long queue up on the native side.
  const reload = useCallback(() => {
    const state = reloading.current;
    if (state.running) {
      state.again = true;
      return;
    }
    state.running = true;
    const run = () => {
      listUploadJobs()
        .then(
          (list) => {
            if (open.current) setJobs(list);
          },
          () => {},
        )
        .finally(() => {
          if (state.again && open.current) {
            state.again = false;
            run();
          } else {
            state.running = false;
            state.again = false;
          }
        });
    };
    run();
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

  const uploadNow = useCallback(
    (id: string) => {
      startUploadJob(id).then(
        (job) => {
          if (open.current) setJobs((list) => replaceJob(list, job));
        },
        reload,
      );
    },
    [reload],
  );

  const retry = useCallback((id: string) => {
    retryUploadJob(id).then(
      (job) => {
        if (open.current) setJobs((list) => replaceJob(list, job));
      },
      () => {},
    );
  }, []);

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

  const ready = useMemo(() => jobs.filter((job) => job.status === "ready"), [jobs]);
  const others = useMemo(() => jobs.filter((job) => job.status !== "ready"), [jobs]);
  const readyAction = useMemo(() => ({ text: "Upload now", run: uploadNow }), [uploadNow]);
  const retryAction = useMemo(() => ({ text: "Retry upload", run: retry }), [retry]);

  let content;
  if (loading) {
    content = <p className="uploads-empty">Loading uploads…</p>;
  } else if (jobs.length === 0) {
    content = (
      <div className="uploads-empty-state">
        <p className="uploads-empty-title">No uploads queued</p>
        <p className="uploads-empty">Finished chunks will appear here.</p>
      </div>
    );
  } else {
    content = (
      <div className="upload-list">
        {ready.length > 0 && (
          <UploadSection label="Ready" jobs={ready} scrollRoot={body} action={() => readyAction} />
        )}
        {others.length > 0 && (
          <UploadSection
            label="In progress"
            jobs={others}
            scrollRoot={body}
            action={(job) => (job.status === "failed" ? retryAction : undefined)}
          />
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
        <div className="uploads-dropdown-body" ref={body}>
          {content}
        </div>
      </div>
    </div>,
    document.body,
  );
}
