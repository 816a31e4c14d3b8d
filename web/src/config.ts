// Build-time settings of the page. Vite replaces import.meta.env.<NAME> when the page
// is built (envPrefix in vite.config.ts); an unset setting is the empty text.

const env = import.meta.env as Record<string, string | undefined>;

/** The local development back end; its port is a build setting (QUORVEL_DEV_BACKEND_PORT). */
export function devBackendAddress(port: string | undefined): string {
  return `http://127.0.0.1:${port || "3000"}`;
}

/** One trailing "/" is dropped; an empty result means the local development back end. */
export function resolveApiBase(
  raw: string | undefined,
  devBackend: string = devBackendAddress(env.DEV_BACKEND_PORT),
): string {
  let value = raw ?? "";
  if (value.endsWith("/")) value = value.slice(0, -1);
  return value === "" ? devBackend : value;
}

export const API_BASE_URL: string = resolveApiBase(env.API_BASE_URL);
export const SUPABASE_URL: string = env.SUPABASE_URL ?? "";
export const SUPABASE_ANON_KEY: string = env.SUPABASE_ANON_KEY ?? "";

/** Shown by the update check when the shell cannot tell the program's version. */
export const BUILT_IN_VERSION = "0.2.22";
