import { isApiError } from "../api/backendClient";

/** The back end refused the sign-in: an ApiError with status 401. */
export function isUnauthorized(error: unknown): boolean {
  return isApiError(error, 401);
}
