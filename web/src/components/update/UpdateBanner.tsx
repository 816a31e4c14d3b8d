export interface UpdateBannerProps {
  version: string;
  releaseNotes?: string | null;
  onOpenUpdate: () => void;
}

export function UpdateBanner({ version, releaseNotes, onOpenUpdate }: UpdateBannerProps) {
  const notes = releaseNotes ? ` — ${releaseNotes}` : "";
  return (
    <div className="update-banner">
      <div>
        <strong>Update available</strong>
        <p>{`Version ${version} is ready${notes}.`}</p>
      </div>
      <button type="button" className="update-banner__button" onClick={onOpenUpdate}>
        Download update
      </button>
    </div>
  );
}
