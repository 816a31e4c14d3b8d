// The account cache (local storage) lets the page start with the last known account
// when the back end cannot be reached; the preset cache (session storage) is what the
// start flow falls back on. Neither expires; a record of another profile is unused.
import type { AccountModel, ServerPreset } from "../api/types";

export const ACCOUNT_CACHE_KEY = "quorvel.desktop.me";
export const PRESET_CACHE_KEY = "quorvel.recording.preset";

export interface CachedAccount {
  profileId: string;
  me: AccountModel;
  cachedAt: number;
}

export interface CachedPreset {
  profileId: string;
  quality: unknown;
  preset: ServerPreset;
  allowIdleRecording?: boolean;
  version: unknown;
  cachedAt: number;
}

function readRecord<T extends { profileId: string }>(storage: Storage, key: string, profileId: string): T | null {
  try {
    const raw = storage.getItem(key);
    if (!raw) return null;
    const parsed = JSON.parse(raw) as T | null;
    if (parsed == null || typeof parsed !== "object" || parsed.profileId !== profileId) return null;
    return parsed;
  } catch {
    return null;
  }
}

export function readCachedAccount(profileId: string): AccountModel | null {
  return readRecord<CachedAccount>(window.localStorage, ACCOUNT_CACHE_KEY, profileId)?.me ?? null;
}

export function cacheAccount(me: AccountModel): void {
  const record: CachedAccount = { profileId: me.profileId, me, cachedAt: Date.now() };
  window.localStorage.setItem(ACCOUNT_CACHE_KEY, JSON.stringify(record));
}

export function readCachedPreset(profileId: string): CachedPreset | null {
  return readRecord<CachedPreset>(window.sessionStorage, PRESET_CACHE_KEY, profileId);
}

export function cachePreset(record: CachedPreset): void {
  window.sessionStorage.setItem(PRESET_CACHE_KEY, JSON.stringify(record));
}
