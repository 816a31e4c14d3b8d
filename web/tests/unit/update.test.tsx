import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridgeDouble, type BridgeDouble } from "../support/bridge-double";
import { UpdateBanner } from "../../src/components/update/UpdateBanner";
import { UpdateRequiredModal } from "../../src/components/update/UpdateRequiredModal";
import { useUpdateCheck, type UpdateCheck } from "../../src/components/update/updateCheck";

let latest: UpdateCheck;

// The views placed as the recorder screen places them.
function Host() {
  const check = useUpdateCheck();
  latest = check;
  const { loading, update, updateAvailable, forceUpdateRequired, openUpdate } = check;
  return (
    <>
      {!loading && updateAvailable && !forceUpdateRequired && (
        <UpdateBanner version={update!.version} releaseNotes={update!.releaseNotes} onOpenUpdate={openUpdate} />
      )}
      {forceUpdateRequired && (
        <UpdateRequiredModal
          currentVersion={check.currentVersion}
          latestVersion={update!.version}
          releaseNotes={update!.releaseNotes}
          onOpenUpdate={openUpdate}
        />
      )}
    </>
  );
}

function answerWith(body: unknown, status = 200) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  return vi.spyOn(globalThis, "fetch").mockImplementation(async () => new Response(text, { status }));
}

async function mountCheck() {
  render(<Host />);
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

const url = "https://downloads.example.test/quorvel-setup.exe";
let bridge: BridgeDouble;
beforeEach(() => {
  bridge = installBridgeDouble({ version: "0.2.22" });
});
afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe("update check", () => {
  it.each([
    ["the same version", { version: "0.2.22", downloadUrl: url, forceUpdate: false }, "none"],
    ["the same version with spaces", { version: " 0.2.22 ", downloadUrl: url, forceUpdate: true }, "none"],
    ["an older version", { version: "0.2.21", downloadUrl: url, forceUpdate: false }, "banner"],
    ["no download address", { version: "0.3.0", downloadUrl: "", forceUpdate: true }, "none"],
    ["no version member", { downloadUrl: url, forceUpdate: true }, "none"],
    ["no download member", { version: "0.3.0", forceUpdate: true }, "none"],
    ["a version that is no text", { version: 3, downloadUrl: url, forceUpdate: true }, "none"],
    ["an optional update", { version: "0.3.0", downloadUrl: url, forceUpdate: false }, "banner"],
    ["no forceUpdate member", { version: "0.3.0", downloadUrl: url }, "banner"],
    ["a required update", { version: "0.3.0", downloadUrl: url, forceUpdate: true }, "dialog"],
  ])("%s shows %s", async (_what, answer, expected) => {
    const fetchSpy = answerWith(answer);
    await mountCheck();
    expect(String(fetchSpy.mock.calls[0][0])).toMatch(/\/api\/desktop\/update\?platform=(windows|mac)$/);
    expect(latest.loading).toBe(false);
    expect(screen.queryByText("Update available") !== null).toBe(expected === "banner");
    expect(screen.queryByText("Update required") !== null).toBe(expected === "dialog");
    expect(latest.updateAvailable).toBe(expected !== "none");
    expect(latest.forceUpdateRequired).toBe(expected === "dialog");
  });

  it.each([
    ["an error status", () => answerWith({ error: "nope" }, 500)],
    ["a body that is no JSON", () => answerWith("<html>")],
    ["no connection", () => vi.spyOn(globalThis, "fetch").mockRejectedValue(new TypeError("Failed to fetch"))],
  ])("a query that fails with %s offers nothing and keeps the built-in version", async (_what, arrange) => {
    bridge.on("shell:app|version", () => "0.2.30");
    arrange();
    await mountCheck();
    expect(latest.loading).toBe(false);
    expect(latest.update).toBeNull();
    expect(latest.currentVersion).toBe("0.2.22");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.queryByText("Update available")).toBeNull();
  });

  it("stays loading until the check ends", async () => {
    let answer: (r: Response) => void = () => {};
    vi.spyOn(globalThis, "fetch").mockImplementation(() => new Promise<Response>((resolve) => (answer = resolve)));
    await mountCheck();
    expect(latest.loading).toBe(true);
    await act(async () => {
      answer(new Response(JSON.stringify({ version: "0.3.0", downloadUrl: url, forceUpdate: false })));
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(latest.loading).toBe(false);
    expect(screen.getByText("Update available")).toBeTruthy();
  });

  it("compares against the built-in version when the shell cannot tell its own", async () => {
    bridge.on("shell:app|version", () => {
      throw "not allowed";
    });
    answerWith({ version: "0.2.22", downloadUrl: url, forceUpdate: true });
    await mountCheck();
    expect(latest.currentVersion).toBe("0.2.22");
    expect(latest.update).toBeNull();
  });

  it("the required dialog names both versions and shows notes only when there are some", async () => {
    bridge.on("shell:app|version", () => "0.2.20");
    answerWith({ version: "0.3.0", downloadUrl: url, forceUpdate: true, releaseNotes: "" });
    await mountCheck();
    const body = document.querySelector(".update-modal__body")!;
    expect(body.textContent).toBe("You are on v0.2.20. Install v0.3.0 to continue using Quorvel.");
    expect(Array.from(body.querySelectorAll("strong")).map((e) => e.textContent)).toEqual(["v0.2.20", "v0.3.0"]);
    expect(document.querySelector(".update-modal__notes")).toBeNull();
    expect(screen.getByRole("dialog").getAttribute("aria-modal")).toBe("true");
    // No way out but the download.
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Download and install update"]);
  });

  it("the banner reads the version with or without notes", () => {
    const { rerender } = render(<UpdateBanner version="0.3.0" releaseNotes="Faster uploads" onOpenUpdate={() => {}} />);
    expect(screen.getByText("Version 0.3.0 is ready — Faster uploads.")).toBeTruthy();
    rerender(<UpdateBanner version="0.3.0" onOpenUpdate={() => {}} />);
    expect(screen.getByText("Version 0.3.0 is ready.")).toBeTruthy();
  });

  it.each([
    ["Download update", false],
    ["Download and install update", true],
  ])("%s asks the shell once to open the address with no handler named", async (button, force) => {
    answerWith({ version: "0.3.0", downloadUrl: url, forceUpdate: force, releaseNotes: "Notes" });
    await mountCheck();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: button }));
    });
    expect(bridge.callsOf("shell:opener|open_url")).toEqual([{ url }]);
    // A refusal is not shown and the view stays.
    bridge.on("shell:opener|open_url", () => {
      throw "Not allowed to open url";
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: button }));
    });
    expect(bridge.callsOf("shell:opener|open_url")).toHaveLength(2);
    expect(screen.getByRole("button", { name: button })).toBeTruthy();
  });

  it("outside the shell the download opens in a new browsing context", async () => {
    bridge.uninstall();
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    answerWith({ version: "0.3.0", downloadUrl: url, forceUpdate: false });
    await mountCheck();
    fireEvent.click(screen.getByRole("button", { name: "Download update" }));
    expect(open).toHaveBeenCalledWith(url, "_blank", "noopener,noreferrer");
  });
});
