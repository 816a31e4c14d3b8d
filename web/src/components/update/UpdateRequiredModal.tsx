import { useRef } from "react";
import { UPDATE_REQUIRED_LAYER, useFocusTrap } from "../dialog/useFocusTrap";

export interface UpdateRequiredModalProps {
  currentVersion: string;
  latestVersion: string;
  releaseNotes?: string | null;
  onOpenUpdate: () => void;
}

/** Covers everything and offers only the download: no close control, no keys. */
export function UpdateRequiredModal({
  currentVersion,
  latestVersion,
  releaseNotes,
  onOpenUpdate,
}: UpdateRequiredModalProps) {
  const dialog = useRef<HTMLDivElement>(null);
  useFocusTrap(dialog, UPDATE_REQUIRED_LAYER);
  return (
    <div ref={dialog} className="update-modal-overlay" role="dialog" aria-modal="true" tabIndex={-1}>
      <div className="update-modal">
        <p className="update-modal__eyebrow">Update required</p>
        <h2 className="update-modal__title">A new version is available</h2>
        <p className="update-modal__body">
          You are on <strong>{`v${currentVersion}`}</strong>. Install <strong>{`v${latestVersion}`}</strong> to
          continue using Quorvel.
        </p>
        {releaseNotes ? <p className="update-modal__notes">{releaseNotes}</p> : null}
        <button type="button" className="update-modal__button" onClick={onOpenUpdate}>
          Download and install update
        </button>
        <p className="update-modal__hint">
          The download will open in your browser. Run the installer, then reopen this app.
        </p>
      </div>
    </div>
  );
}
