export type PageRoute = "auth-callback" | "app";

/** The page for a window path: one trailing "/" is ignored, letter case counts. */
export function routeForPath(pathname: string): PageRoute {
  let path = pathname.endsWith("/") ? pathname.slice(0, -1) : pathname;
  if (path === "") path = "/";
  return path === "/auth/callback" ? "auth-callback" : "app";
}
