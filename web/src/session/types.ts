/** The signed-in desktop session, members in the order the native side stores them. */
export interface StoredSession {
  accessToken: string;
  refreshToken: string;
  expiresAt?: number | null;
  email: string;
  userId: string;
  profileId?: string | null;
  firstName?: string | null;
  lastName?: string | null;
}
