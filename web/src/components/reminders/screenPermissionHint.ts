import { detectPlatform } from "../../api/backendClient";

const WINDOWS_HINT =
  "Screen capture is required. Check that Quorvel is allowed to record your screen, then restart the app and try again.";
const MAC_HINT =
  "Screen Recording permission is required. Enable Quorvel in System Settings → Privacy & Security → Screen Recording, then fully quit and reopen the app.";

/** How the worker lets Quorvel capture the screen on this platform. */
export async function screenPermissionHint(): Promise<string> {
  return detectPlatform() === "windows" ? WINDOWS_HINT : MAC_HINT;
}
