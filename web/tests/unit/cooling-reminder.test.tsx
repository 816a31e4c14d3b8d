import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridgeDouble } from "../support/bridge-double";
import { CoolingReminderModal } from "../../src/components/reminders/CoolingReminderModal";
import { shouldShowCoolingReminder, useCoolingReminder } from "../../src/components/reminders/coolingReminder";

const KEY = "quorvel:cooling-fan-dismissed";

// The reminder as the recorder screen places it.
function Host() {
  const { coolingVisible, coolingSecondsLeft, confirmCoolingReminder } = useCoolingReminder();
  return coolingVisible ? (
    <CoolingReminderModal secondsRemaining={coolingSecondsLeft} onConfirm={confirmCoolingReminder} />
  ) : null;
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

let uninstall = () => {};
beforeEach(() => {
  localStorage.clear();
  uninstall = installBridgeDouble().uninstall;
});
afterEach(() => {
  cleanup();
  uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("shouldShowCoolingReminder", () => {
  it.each([
    [null, true],
    ["0", true],
    ["true", true],
    ["1", false],
  ])("with %s stored it answers %s inside the shell", async (stored, expected) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    expect(await shouldShowCoolingReminder()).toBe(expected);
  });

  it("never shows outside the shell, and shows when storage cannot be read", async () => {
    uninstall();
    expect(await shouldShowCoolingReminder()).toBe(false);
    uninstall = installBridgeDouble().uninstall;
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("SecurityError");
    });
    expect(await shouldShowCoolingReminder()).toBe(true);
  });
});

describe("cooling reminder", () => {
  it("counts down five seconds before OK can be pressed", async () => {
    vi.useFakeTimers();
    render(<Host />);
    await advance(0);
    const ok = screen.getByRole("button", { name: "OK" }) as HTMLButtonElement;
    expect(screen.getByRole("dialog").getAttribute("aria-labelledby")).toBe("cooling-fan-title");
    expect(screen.getByText("Please read — OK in 5s")).toBeTruthy();
    expect(ok.disabled).toBe(true);

    // Pressing while seconds remain does nothing, even if the button were reachable.
    fireEvent.click(ok);
    await advance(4000);
    expect(screen.getByText("Please read — OK in 1s")).toBeTruthy();
    expect(ok.disabled).toBe(true);

    await advance(1000);
    const ready = screen.getByText("You can dismiss this when ready.");
    expect(ready.className).toBe("cooling-fan-timer ready");
    expect(ok.disabled).toBe(false);
    await advance(5000);
    expect(screen.getByText("You can dismiss this when ready.")).toBeTruthy();

    fireEvent.click(ok);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it("remembers the dismissal only when the box is ticked", async () => {
    vi.useFakeTimers();
    const first = render(<Host />);
    await advance(0);
    await advance(5000);
    const box = screen.getByLabelText("Don't show me again") as HTMLInputElement;
    expect(box.id).toBe("cooling-fan-dismiss-input");
    expect(box.checked).toBe(false);
    fireEvent.click(box);
    fireEvent.click(screen.getByRole("button", { name: "OK" }));
    expect(localStorage.getItem(KEY)).toBe("1");
    first.unmount();

    render(<Host />);
    await advance(6000);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("the modal hands the ticked state to onConfirm only at zero", () => {
    const onConfirm = vi.fn();
    const view = render(<CoolingReminderModal secondsRemaining={2} onConfirm={onConfirm} />);
    fireEvent.click(screen.getByRole("button", { name: "OK" }));
    expect(onConfirm).not.toHaveBeenCalled();
    view.rerender(<CoolingReminderModal secondsRemaining={0} onConfirm={onConfirm} />);
    fireEvent.click(screen.getByRole("button", { name: "OK" }));
    expect(onConfirm).toHaveBeenCalledWith(false);
  });
});
