import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridgeDouble, type BridgeDouble } from "../support/bridge-double";
import { UploadsPanel } from "../../src/components/uploads/UploadsPanel";

function job(id: string, status: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    label: `Mar 7 · 09:00–10:00 · 3600s`,
    durationSeconds: 3600,
    startedAt: "2025-03-07T09:00:00",
    endedAt: "2025-03-07T10:00:00",
    status,
    percent: 0,
    lastError: null,
    attempts: 0,
    ...extra,
  };
}

async function openPanel(onClose = vi.fn()) {
  const view = render(<UploadsPanel onClose={onClose} />);
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  return { ...view, onClose };
}

const flush = () =>
  act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });

function section(name: string): HTMLElement {
  const label = screen.getByText(name, { selector: ".upload-section-label" });
  return label.closest("section")!;
}

let bridge: BridgeDouble;
beforeEach(() => {
  bridge = installBridgeDouble();
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
});

describe("UploadsPanel", () => {
  it("shows the empty state without an Upload all button", async () => {
    const view = render(<UploadsPanel onClose={() => {}} />);
    expect(screen.getByText("Loading uploads…")).toBeTruthy();
    await flush();
    expect(screen.getByText("No uploads queued")).toBeTruthy();
    expect(screen.getByText("Finished chunks will appear here.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Upload all/ })).toBeNull();
    // Rendered into the body, outside the component's own container.
    expect(view.container.querySelector(".uploads-overlay")).toBeNull();
    expect(document.body.querySelector(":scope > .uploads-overlay")).toBeTruthy();
  });

  it("stays loading while the list cannot be read", async () => {
    bridge.on("list_upload_jobs", () => {
      throw "Access is denied.";
    });
    await openPanel();
    expect(screen.getByText("Loading uploads…")).toBeTruthy();
  });

  it("sorts jobs into Ready and In progress with their texts, bars and buttons", async () => {
    bridge.state.jobs = [
      job("r1", "ready"),
      job("f1", "failed", { lastError: "HTTP 500 from Drive", percent: 40 }),
      job("r2", "ready"),
      job("u0", "uploading"),
      job("u100", "uploading", { percent: 100 }),
      job("z99", "finalizing", { percent: 99 }),
      job("p1", "pending"),
      job("r3", "ready"),
    ];
    await openPanel();

    expect(screen.getByRole("button", { name: "Upload all (3)" })).toBeTruthy();
    const ready = section("Ready");
    const progress = section("In progress");
    expect(within(ready).getAllByRole("button", { name: "Upload now" })).toHaveLength(3);
    expect(within(progress).getAllByRole("button", { name: "Retry upload" })).toHaveLength(1);
    expect(within(progress).queryByRole("button", { name: "Upload now" })).toBeNull();
    // Sections follow the native order; Ready comes first.
    const sections = Array.from(document.querySelectorAll(".upload-section-label")).map((e) => e.textContent);
    expect(sections).toEqual(["Ready", "In progress"]);

    const rows = Array.from(document.querySelectorAll<HTMLElement>(".upload-row"));
    const byState = rows.map((r) => [r.className, r.querySelector(".upload-state")!.textContent]);
    expect(byState).toEqual([
      ["upload-row ready", "Ready to upload"],
      ["upload-row ready", "Ready to upload"],
      ["upload-row ready", "Ready to upload"],
      ["upload-row error", "Failed"],
      ["upload-row uploading", "Uploading…"],
      ["upload-row uploading", "Uploading 100%"],
      ["upload-row uploading", "Saving…"],
      ["upload-row processing", "Queued…"],
    ]);

    const [, , , failed, atZero, full, saving, queued] = rows;
    expect(failed.querySelector(".upload-progress")).toBeNull();
    expect(failed.querySelector(".upload-error")!.textContent).toBe("HTTP 500 from Drive");
    expect(failed.querySelector(".upload-state")!.className).toBe("upload-state error");

    const zeroFill = atZero.querySelector<HTMLElement>(".upload-bar-fill")!;
    expect(zeroFill.className).toBe("upload-bar-fill indeterminate");
    expect(zeroFill.style.width).toBe("");
    expect(atZero.querySelector(".upload-progress-value")).toBeNull();

    expect(full.querySelector<HTMLElement>(".upload-bar-fill")!.style.width).toBe("100%");
    expect(full.querySelector(".upload-progress-value")!.textContent).toBe("100%");
    expect(saving.querySelector<HTMLElement>(".upload-bar-fill")!.style.width).toBe("99%");
    expect(saving.querySelector(".upload-progress-value")!.textContent).toBe("99%");
    expect(queued.querySelector(".upload-bar-fill.indeterminate")).toBeTruthy();

    expect(rows[0].querySelector(".upload-row-time")!.textContent).toBe("09:00–10:00 · 1h");
  });

  it("Upload now sends the row's id and moves the returned job to In progress", async () => {
    bridge.state.jobs = [job("a", "ready"), job("b", "ready")];
    await openPanel();
    fireEvent.click(within(section("Ready")).getAllByRole("button", { name: "Upload now" })[1]);
    await flush();
    expect(bridge.callsOf("start_upload_job_cmd")).toEqual([{ jobId: "b" }]);
    const moved = within(section("In progress")).getByText("Queued…").closest(".upload-row")!;
    expect(moved.querySelector(".upload-bar-fill.indeterminate")).toBeTruthy();
    expect(within(section("Ready")).getAllByRole("button", { name: "Upload now" })).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Upload all (1)" })).toBeTruthy();
  });

  it("Upload now that the queue refuses reloads silently", async () => {
    bridge.state.jobs = [job("a", "ready")];
    await openPanel();
    bridge.state.jobs[0].status = "uploading";
    bridge.state.jobs[0].percent = 10;
    bridge.on("start_upload_job_cmd", () => {
      throw "Only ready chunks can be uploaded manually.";
    });
    fireEvent.click(screen.getByRole("button", { name: "Upload now" }));
    await flush();
    expect(bridge.callsOf("list_upload_jobs")).toHaveLength(2);
    expect(screen.getByText("Uploading 10%")).toBeTruthy();
    expect(screen.queryByText(/Only ready chunks/)).toBeNull();
  });

  it("Retry upload sends the id and shows the returned job; a failed retry changes nothing", async () => {
    bridge.state.jobs = [job("f", "failed", { lastError: "boom", attempts: 5 })];
    await openPanel();
    bridge.on("retry_upload_job", () => {
      throw "The job file is unreadable.";
    });
    fireEvent.click(screen.getByRole("button", { name: "Retry upload" }));
    await flush();
    expect(bridge.callsOf("list_upload_jobs")).toHaveLength(1);
    expect(screen.getByText("Failed")).toBeTruthy();

    bridge.off("retry_upload_job");
    fireEvent.click(screen.getByRole("button", { name: "Retry upload" }));
    await flush();
    expect(bridge.callsOf("retry_upload_job")).toEqual([{ jobId: "f" }, { jobId: "f" }]);
    expect(screen.getByText("Queued…")).toBeTruthy();
    expect(screen.queryByText("boom")).toBeNull();
  });

  it("Upload all starts every ready job and reloads, also after a failure", async () => {
    bridge.state.jobs = [job("a", "ready"), job("b", "ready"), job("c", "uploading", { percent: 5 })];
    await openPanel();
    fireEvent.click(screen.getByRole("button", { name: "Upload all (2)" }));
    await flush();
    expect(bridge.callsOf("start_all_ready_uploads_cmd")).toEqual([{}]);
    expect(bridge.callsOf("list_upload_jobs")).toHaveLength(2);
    expect(screen.queryByText("Ready")).toBeNull();
    expect(screen.getAllByText("Queued…")).toHaveLength(2);

    bridge.state.jobs.push(job("d", "ready"));
    bridge.on("start_all_ready_uploads_cmd", () => {
      throw "disk full";
    });
    // The list does not know "d" yet; a failure still reloads and shows it.
    bridge.emit("upload://failed", { jobId: "x", error: "e" });
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Upload all (1)" }));
    await flush();
    expect(bridge.callsOf("list_upload_jobs")).toHaveLength(4);
  });

  it("the switch saves the new value, is disabled meanwhile, and keeps its place on failure", async () => {
    bridge.state.uploadPreferences = { autoUpload: false };
    await openPanel();
    const input = screen.getByRole("checkbox") as HTMLInputElement;
    expect(input.checked).toBe(false);

    fireEvent.click(input);
    expect(input.disabled).toBe(true);
    await flush();
    expect(bridge.callsOf("set_upload_preferences")).toEqual([{ autoUpload: true }]);
    expect(input.checked).toBe(true);
    expect(input.disabled).toBe(false);

    bridge.on("set_upload_preferences", () => {
      throw "Access is denied.";
    });
    fireEvent.click(input);
    await flush();
    expect(bridge.callsOf("set_upload_preferences")).toEqual([{ autoUpload: true }, { autoUpload: false }]);
    expect(input.checked).toBe(true);
    expect(input.disabled).toBe(false);
  });

  it("follows upload events: upsert, append, and reload on completion", async () => {
    bridge.state.jobs = [job("a", "pending")];
    await openPanel();
    bridge.emit("upload://progress", job("a", "uploading", { percent: 42 }));
    bridge.emit("upload://progress", job("new", "uploading", { percent: 7 }));
    await flush();
    const states = Array.from(document.querySelectorAll(".upload-state")).map((e) => e.textContent);
    expect(states).toEqual(["Uploading 42%", "Uploading 7%"]);

    bridge.emit("upload://progress", job("a", "completed", { percent: 100 }));
    await flush();
    const done = screen.getByText("Saved to Drive").closest(".upload-row")!;
    expect(done.className).toBe("upload-row done");
    expect(done.querySelector(".upload-progress")).toBeNull();
    expect(done.querySelector("button")).toBeNull();

    bridge.state.jobs = [];
    bridge.emit("upload://completed", "a");
    await flush();
    expect(screen.getByText("No uploads queued")).toBeTruthy();
  });

  it("closes on Escape, the backdrop and ×, and releases every listen when it goes", async () => {
    const { onClose, unmount } = await openPanel();
    expect(bridge.listenerCount("upload://progress")).toBe(1);
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Close uploads" }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    fireEvent.keyDown(window, { key: "Enter" });
    expect(onClose).toHaveBeenCalledTimes(3);

    unmount();
    await flush();
    for (const name of ["upload://progress", "upload://completed", "upload://failed"]) {
      expect(bridge.listenerCount(name)).toBe(0);
    }
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it("releases a subscription that resolves only after the panel closed", async () => {
    bridge.uninstall();
    bridge = installBridgeDouble({ latencyMs: 20 });
    const { unmount } = render(<UploadsPanel onClose={() => {}} />);
    unmount();
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 200));
    });
    expect(bridge.listenerCount("upload://progress")).toBe(0);
    expect(bridge.callsOf("shell:event|unlisten")).toHaveLength(3);
  });

  it("outside the desktop shell shows an empty queue and a switch that stays on", async () => {
    bridge.uninstall();
    await openPanel();
    expect(screen.getByText("No uploads queued")).toBeTruthy();
    const input = screen.getByRole("checkbox") as HTMLInputElement;
    expect(input.checked).toBe(true);
    fireEvent.click(input);
    await flush();
    expect(input.checked).toBe(true);
  });
});

describe("UploadsPanel with a long queue", () => {
  // The rows whose end the panel watches, and a way to bring them into view.
  let watched: Element[] = [];
  let report: ((entries: { isIntersecting: boolean; target: Element }[]) => void)[] = [];
  beforeEach(() => {
    watched = [];
    report = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        constructor(callback: (entries: { isIntersecting: boolean; target: Element }[]) => void) {
          report.push(callback);
        }
        observe(target: Element) {
          watched.push(target);
        }
        disconnect() {}
      },
    );
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("renders the first rows of each section and the rest as the end comes near", async () => {
    bridge.state.jobs = [
      ...Array.from({ length: 60 }, (_, i) => job(`r${i}`, "ready")),
      job("f", "failed", { lastError: "boom", attempts: 5 }),
    ];
    await openPanel();
    expect(screen.getByRole("button", { name: "Upload all (60)" })).toBeTruthy();
    expect(within(section("Ready")).getAllByRole("button", { name: "Upload now" })).toHaveLength(20);
    // A short section is whole from the start.
    expect(within(section("In progress")).getAllByRole("button", { name: "Retry upload" })).toHaveLength(1);

    // A reload that puts other jobs last: the watch moves to the row that is last now.
    bridge.state.jobs = [...bridge.state.jobs].reverse();
    bridge.emit("upload://completed", "x");
    await flush();
    const readyRows = section("Ready").querySelectorAll(".upload-row");
    expect(readyRows).toHaveLength(20);
    expect(watched[watched.length - 1]).toBe(readyRows[19]);

    while (within(section("Ready")).queryAllByRole("button", { name: "Upload now" }).length < 60) {
      const before = within(section("Ready")).getAllByRole("button", { name: "Upload now" }).length;
      const last = watched[watched.length - 1];
      expect(last.querySelector(".upload-state")!.textContent).toBe("Ready to upload");
      act(() => report[report.length - 1]([{ isIntersecting: true, target: last }]));
      await flush();
      expect(within(section("Ready")).getAllByRole("button", { name: "Upload now" }).length).toBeGreaterThan(before);
    }
    const ids = Array.from(section("Ready").querySelectorAll(".upload-row")).length;
    expect(ids).toBe(60);
  });

  it("runs one listing at a time however many events ask for one", async () => {
    bridge.state.jobs = [job("a", "uploading", { percent: 5 })];
    await openPanel();
    let answer: (() => void) | null = null;
    bridge.on("list_upload_jobs", () => new Promise((resolve) => (answer = () => resolve([]))));
    for (let i = 0; i < 5; i++) bridge.emit("upload://completed", `j${i}`);
    await flush();
    expect(bridge.callsOf("list_upload_jobs")).toHaveLength(2);
    act(() => answer!());
    await flush();
    // The events that came meanwhile: one more listing, which shows the queue as it is now.
    expect(bridge.callsOf("list_upload_jobs")).toHaveLength(3);
    bridge.off("list_upload_jobs");
    act(() => answer!());
    await flush();
    expect(bridge.callsOf("list_upload_jobs")).toHaveLength(3);
    expect(screen.getByText("No uploads queued")).toBeTruthy();
  });
});
