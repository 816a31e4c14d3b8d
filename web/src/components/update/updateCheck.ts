// Asks the back end once per recorder-screen mount whether another build exists.
import { useCallback, useEffect, useState } from "react";
import { fetchUpdateInfo } from "../../api/backendClient";
import type { UpdateInfo } from "../../api/types";
import { BUILT_IN_VERSION } from "../../config";
import { isDesktopShell, openUrl, getAppVersion as queryShellVersion } from "../../native/bridge";

/** The program's version from the shell, or the built-in one; never fails. */
export async function getAppVersion(): Promise<string> {
  if (!isDesktopShell()) return BUILT_IN_VERSION;
  try {
    const version = await queryShellVersion();
    return typeof version === "string" ? version : BUILT_IN_VERSION;
  } catch {
    return BUILT_IN_VERSION;
  }
}

/** Any difference counts: an older build on the server is offered as much as a newer one. */
export function versionsDiffer(a: string, b: string): boolean {
  return a.trim() !== b.trim();
}

const nonEmptyText = (value: unknown): value is string => typeof value === "string" && value !== "";

/** The answer counts as an update only with a version and a download that differ from ours. */
export function updateFromAnswer(currentVersion: string, answer: UpdateInfo | null | undefined): UpdateInfo | null {
  if (!answer || typeof answer !== "object") return null;
  if (!nonEmptyText(answer.version) || !nonEmptyText(answer.downloadUrl)) return null;
  return versionsDiffer(currentVersion, answer.version) ? answer : null;
}

export interface UpdateCheck {
  loading: boolean;
  currentVersion: string;
  update: UpdateInfo | null;
  updateAvailable: boolean;
  forceUpdateRequired: boolean;
  openUpdate: () => Promise<void>;
}

export function useUpdateCheck(): UpdateCheck {
  const [loading, setLoading] = useState(true);
  const [currentVersion, setCurrentVersion] = useState(BUILT_IN_VERSION);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);

  useEffect(() => {
    let cancelled = false;
    // Settles as soon as the query fails, without waiting for the version.
    Promise.all([getAppVersion(), fetchUpdateInfo()]).then(
      ([version, answer]) => {
        if (cancelled) return;
        setCurrentVersion(version);
        setUpdate(updateFromAnswer(version, answer));
        setLoading(false);
      },
      () => {
        if (cancelled) return;
        setUpdate(null);
        setLoading(false);
      },
    );
    return () => {
      cancelled = true;
    };
  }, []);

  const openUpdate = useCallback(async () => {
    const url = update?.downloadUrl;
    if (!nonEmptyText(url)) return;
    if (isDesktopShell()) {
      // The shell opens only what the page's permissions allow; a refusal is not shown.
      await openUrl(url).catch(() => {});
    } else {
      window.open(url, "_blank", "noopener,noreferrer");
    }
  }, [update]);

  const updateAvailable = update != null && nonEmptyText(update.downloadUrl) && nonEmptyText(update.version);
  const forceUpdateRequired = updateAvailable && update.forceUpdate === true;

  return { loading, currentVersion, update, updateAvailable, forceUpdateRequired, openUpdate };
}
