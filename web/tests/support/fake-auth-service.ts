// A small stand-in for the hosted sign-in service's auth endpoints, on loopback with an
// ephemeral port: the user look-up that the client makes for a session in the address,
// and the sign-out.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";

export interface FakeAuthRequest {
  method: string;
  path: string;
  authorization: string | undefined;
}

export interface FakeAuthService {
  url: string;
  requests: FakeAuthRequest[];
  /** Access tokens the service accepts, with the user each one belongs to. */
  users: Map<string, { id: string; email?: string }>;
  close(): Promise<void>;
}

/** A key shaped like the project's public client key: 36 + 127 + 43 base64url characters. */
export const FAKE_ANON_KEY = ["a".repeat(36), "b".repeat(127), "c".repeat(43)].join(".");

export async function startFakeAuthService(): Promise<FakeAuthService> {
  const requests: FakeAuthRequest[] = [];
  const users = new Map<string, { id: string; email?: string }>();
  const server: Server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
    requests.push({ method: req.method ?? "GET", path, authorization: req.headers.authorization });
    req.resume();
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Access-Control-Allow-Headers", "*");
    if (req.method === "OPTIONS") {
      res.writeHead(204).end();
      return;
    }
    if (path === "/auth/v1/user" && req.method === "GET") {
      const token = (req.headers.authorization ?? "").replace(/^Bearer /, "");
      const user = users.get(token);
      if (!user) {
        res.writeHead(401, { "Content-Type": "application/json" }).end(JSON.stringify({ msg: "invalid token" }));
        return;
      }
      res.writeHead(200, { "Content-Type": "application/json" }).end(
        JSON.stringify({ ...user, aud: "authenticated", role: "authenticated", app_metadata: {}, user_metadata: {}, created_at: "2025-01-01T00:00:00Z" }),
      );
      return;
    }
    if (path === "/auth/v1/logout" && req.method === "POST") {
      res.writeHead(204).end();
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    users,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
