// Keeps the worker's account current while the recorder screen is shown: loads on
// start, on focus and visibility, on database changes, every minute in agency time
// and at local midnight; recomputes on the page at the start and end of each shift.
import { useCallback, useEffect, useRef, useState } from "react";
import { isApiError, loadAccount } from "../api/backendClient";
import type { AccountModel, Quota, Schedule, ShiftItem } from "../api/types";
import { cacheAccount, cachePreset, readCachedAccount } from "../cache/caches";
import {
  computeShiftState,
  deriveAccountModel,
  localDateString,
  nextShiftBoundary,
  toAccountBase,
  type AccountBase,
} from "../rules/shiftRules";
import { currentLineage, patchSessionProfileId } from "../session/sessionStore";
import type { StoredSession } from "../session/types";
import { subscribeQuotaChanges, subscribeShiftChanges } from "./changeFeeds";

export const AGENCY_TZ_POLL_MS = 60_000;

const LOCAL_SCHEDULE: Schedule = { useAgencyTimezone: false, timezone: "UTC", timezoneLabel: "Local device time" };

export interface RefreshOptions {
  silent?: boolean;
  /** Load with this session, one its caller renewed and has handed up already. */
  session?: StoredSession;
}

/** A load's model and the session it was made with in the end (renewed after a 401). */
export interface AccountLoad {
  me: AccountModel;
  session: StoredSession;
}

export interface AccountHook {
  me: AccountModel | null;
  loading: boolean;
  error: string | null;
  refresh: (options?: RefreshOptions) => Promise<AccountModel>;
  /** The same load; a caller that goes on with the back end needs the session it used. */
  refreshWithSession: (options?: RefreshOptions) => Promise<AccountLoad>;
}

export function copyShiftItems(items: ShiftItem[] | null | undefined): ShiftItem[] {
  return (items ?? []).map(({ id, startTime, endTime, isAnytime, hours, breakMinutes }) => ({
    id,
    startTime,
    endTime,
    isAnytime,
    hours,
    breakMinutes,
  }));
}

export function initialAccount(
  initialMe: AccountModel | null | undefined,
  profileId: string | null | undefined,
): AccountModel | null {
  if (initialMe) return initialMe;
  if (profileId) return readCachedAccount(profileId);
  return null;
}

interface Kept {
  base: AccountBase | null;
  shifts: ShiftItem[];
  quota: Quota | null;
  unscheduled: boolean;
  agency: boolean;
  schedule: Schedule;
}

function keptFrom(model: AccountModel | null): Kept {
  if (!model) {
    return { base: null, shifts: [], quota: null, unscheduled: false, agency: false, schedule: LOCAL_SCHEDULE };
  }
  return {
    base: toAccountBase(model),
    shifts: copyShiftItems(model.shift?.shifts),
    quota: model.quota ?? null,
    unscheduled: model.shift?.unscheduledAllowed === true,
    agency: model.schedule?.useAgencyTimezone ?? false,
    schedule: model.schedule ?? LOCAL_SCHEDULE,
  };
}

const ignore = () => undefined;

export function useAccount(
  session: StoredSession,
  onUnauthorized: () => void,
  onSessionUpdate: (session: StoredSession) => void,
  initialMe: AccountModel | null | undefined,
): AccountHook {
  const first = useRef<{ model: AccountModel | null } | null>(null);
  if (first.current === null) first.current = { model: initialAccount(initialMe, session.profileId) };
  const startModel = first.current.model;

  const [me, setMe] = useState<AccountModel | null>(startModel);
  const [loading, setLoading] = useState(startModel === null);
  const [error, setError] = useState<string | null>(null);
  const [feedProfileId, setFeedProfileId] = useState<string>(startModel?.profileId ?? session.profileId ?? "");

  const currentSession = useRef(session);
  currentSession.current = session;
  const callbacks = useRef({ onUnauthorized, onSessionUpdate });
  callbacks.current = { onUnauthorized, onSessionUpdate };
  const kept = useRef<Kept>(keptFrom(startModel));
  const hasLoaded = useRef(startModel !== null);
  const sequence = useRef(0);
  const boundaryTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // The timer and refresh functions only read refs, so one instance serves the hook's life.
  const actions = useRef<{
    refresh: (options?: RefreshOptions) => Promise<AccountLoad>;
    scheduleBoundaryTimer: () => void;
  } | null>(null);

  if (actions.current === null) {
    const recomputeAccount = () => {
      const k = kept.current;
      if (!k.base) return;
      const shift = computeShiftState(k.shifts, localDateString(), k.unscheduled);
      setMe(deriveAccountModel(k.base, shift, k.quota, k.schedule));
    };

    const scheduleBoundaryTimer = () => {
      clearTimeout(boundaryTimer.current);
      if (kept.current.agency) {
        boundaryTimer.current = setTimeout(() => {
          refresh({ silent: true }).catch(ignore);
          scheduleBoundaryTimer();
        }, AGENCY_TZ_POLL_MS);
        return;
      }
      const boundary = nextShiftBoundary(kept.current.shifts, new Date());
      boundaryTimer.current = setTimeout(() => {
        if (boundary.kind === "midnight") {
          // Armed again when this load's answer is taken.
          refresh({ silent: true }).catch(ignore);
        } else {
          recomputeAccount();
          scheduleBoundaryTimer();
        }
      }, boundary.delayMs);
    };

    const applyAccount = (model: AccountModel, sent: StoredSession, used: StoredSession) => {
      if (used.accessToken !== currentSession.current.accessToken) {
        currentSession.current = used;
        if (used.accessToken !== sent.accessToken) callbacks.current.onSessionUpdate(used);
      }
      kept.current = keptFrom(model);
      hasLoaded.current = true;
      setFeedProfileId(model.profileId);
      cacheAccount(model);
      cachePreset({
        profileId: model.profileId,
        quality: model.recordingQuality,
        preset: model.recordingPreset,
        version: null,
        cachedAt: Date.now(),
      });
      setMe(model);
      setError(null);
      scheduleBoundaryTimer();
    };

    const refresh = async (options?: RefreshOptions): Promise<AccountLoad> => {
      const mine = ++sequence.current;
      const silent = options?.silent ?? hasLoaded.current;
      if (!silent) setLoading(true);
      try {
        const sent = options?.session ?? currentSession.current;
        const lineage = currentLineage();
        const { me: model, session: used } = await loadAccount(sent);
        if (mine === sequence.current) {
          await patchSessionProfileId(model.profileId, undefined, lineage);
          if (mine === sequence.current) applyAccount(model, sent, used);
        }
        return { me: model, session: used };
      } catch (failure) {
        if (mine !== sequence.current) throw failure;
        if (isApiError(failure, 401)) {
          callbacks.current.onUnauthorized();
        } else if (!hasLoaded.current) {
          const message = failure instanceof Error ? failure.message : "";
          setError(message || "Unable to load account.");
        }
        throw failure;
      } finally {
        if (mine === sequence.current) setLoading(false);
      }
    };

    actions.current = { refresh, scheduleBoundaryTimer };
  }

  const { refresh: refreshAction, scheduleBoundaryTimer } = actions.current;
  const refresh = useCallback((options?: RefreshOptions) => refreshAction(options).then((load) => load.me), [refreshAction]);

  useEffect(() => {
    if (initialAccount(initialMe, session.profileId)) {
      scheduleBoundaryTimer();
      refresh({ silent: true }).catch(ignore);
    } else {
      refresh({ silent: false }).catch(ignore);
    }
    const onWake = () => {
      if (document.visibilityState === "visible") refresh({ silent: true }).catch(ignore);
    };
    window.addEventListener("focus", onWake);
    document.addEventListener("visibilitychange", onWake);
    return () => {
      // A load counter, not a rendered node: bumping the live value is what voids the load in flight.
      // eslint-disable-next-line react-hooks/exhaustive-deps
      sequence.current++;
      clearTimeout(boundaryTimer.current);
      window.removeEventListener("focus", onWake);
      document.removeEventListener("visibilitychange", onWake);
    };
    // Runs again only when the tokens change; the other arguments are read through refs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session.accessToken, session.refreshToken]);

  useEffect(() => {
    if (!feedProfileId) return;
    return subscribeShiftChanges({
      profileId: feedProfileId,
      accessToken: session.accessToken,
      refreshToken: session.refreshToken,
      onShiftChange: () => refresh({ silent: true }).catch(ignore),
    });
  }, [feedProfileId, session.accessToken, session.refreshToken, refresh]);

  useEffect(() => {
    if (!feedProfileId) return;
    return subscribeQuotaChanges({
      profileId: feedProfileId,
      accessToken: session.accessToken,
      refreshToken: session.refreshToken,
      onQuotaChange: () => refresh({ silent: true }).catch(ignore),
    });
  }, [feedProfileId, session.accessToken, session.refreshToken, refresh]);

  return { me, loading, error, refresh, refreshWithSession: refreshAction };
}
