// A scripted stand-in for fetch: answers per path in order and records every request.
import { vi } from "vitest";

export interface RecordedRequest {
  method: string;
  url: string;
  path: string;
  headers: Record<string, string>;
  body: unknown;
}

export type StubAnswer =
  | { status: number; json?: unknown; text?: string }
  | ((request: RecordedRequest, signal: AbortSignal | undefined) => Promise<Response> | Response);

export interface FetchStub {
  requests: RecordedRequest[];
  /** Queues answers for a path such as "/api/desktop/me"; the last one repeats. */
  answer(path: string, ...answers: StubAnswer[]): void;
  paths(): string[];
  restore(): void;
}

export function json(status: number, body: unknown): StubAnswer {
  return { status, json: body };
}

/**
 * Stubs fetch for the back end's origin (the development default unless given);
 * requests to any other origin go to the real fetch.
 */
export function installFetchStub(origin = "http://127.0.0.1:3000"): FetchStub {
  const realFetch = globalThis.fetch;
  const queues = new Map<string, StubAnswer[]>();
  const requests: RecordedRequest[] = [];
  const spy = vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
    const url = String(input instanceof Request ? input.url : input);
    const parsed = new URL(url);
    if (parsed.origin !== origin) return realFetch(input, init);
    const headers: Record<string, string> = {};
    new Headers(init?.headers).forEach((value, key) => {
      headers[key] = value;
    });
    const request: RecordedRequest = {
      method: init?.method ?? "GET",
      url,
      path: parsed.pathname,
      headers,
      body: typeof init?.body === "string" ? JSON.parse(init.body) : undefined,
    };
    requests.push(request);
    const queue = queues.get(parsed.pathname);
    if (!queue || queue.length === 0) throw new TypeError(`Failed to fetch ${url}`);
    const next = queue.length > 1 ? queue.shift()! : queue[0];
    if (typeof next === "function") return next(request, init?.signal ?? undefined);
    const body = next.json !== undefined ? JSON.stringify(next.json) : (next.text ?? null);
    return new Response(next.status === 204 ? null : body, { status: next.status });
  });
  return {
    requests,
    answer(path, ...answers) {
      queues.set(path, answers);
    },
    paths() {
      return requests.map((r) => r.path);
    },
    restore() {
      spy.mockRestore();
    },
  };
}
