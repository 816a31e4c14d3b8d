// Starts the development back end (tests/dev-backend/server.js) on an ephemeral
// loopback port for a test, and stops it by its process id.
import { spawn, type ChildProcess } from "node:child_process";
import { fileURLToPath } from "node:url";
import path from "node:path";

const SERVER = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../tests/dev-backend/server.js");

export const SEEDED_WORKER = { email: "worker@example.com", password: "worker-password", profileId: "profile-0001" };

export interface DevBackend {
  url: string;
  control<T = unknown>(method: string, route: string, body?: unknown): Promise<T>;
  requests(): Promise<{ method: string; path: string; headers: Record<string, string>; body: string | null; time: number }[]>;
  stop(): Promise<void>;
}

export async function startDevBackend(): Promise<DevBackend> {
  const child: ChildProcess = spawn(process.execPath, [SERVER, "--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise<string>((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error("development back end did not start")), 60_000);
    child.stdout!.on("data", (chunk: Buffer) => {
      seen += chunk.toString();
      const match = /listening 127\.0\.0\.1:(\d+)/.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve(`http://127.0.0.1:${match[1]}`);
      }
    });
    child.once("exit", (code) => reject(new Error(`development back end exited with ${code}`)));
  });
  child.stdout!.resume();

  async function control<T>(method: string, route: string, body?: unknown): Promise<T> {
    const response = await fetch(`${url}/__control/${route}`, {
      method,
      headers: body === undefined ? undefined : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return (text ? JSON.parse(text) : null) as T;
  }

  return {
    url,
    control,
    requests: () => control("GET", "requests"),
    stop: () =>
      new Promise<void>((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once("exit", () => resolve());
        child.kill("SIGTERM");
      }),
  };
}
