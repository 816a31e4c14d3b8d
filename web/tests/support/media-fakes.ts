// Stand-ins for the Screen Capture and MediaStream Recording APIs, which jsdom lacks.
// `installMediaFakes()` puts them on the window; the returned controls drive them.
import { vi } from "vitest";

export class FakeTrack extends EventTarget {
  stopped = false;
  stop() {
    this.stopped = true;
  }
  /** The worker ends the share from the browser's own control. */
  end() {
    this.dispatchEvent(new Event("ended"));
  }
}

export class FakeStream {
  video = new FakeTrack();
  getVideoTracks() {
    return [this.video];
  }
  getTracks() {
    return [this.video];
  }
}

export class FakeMediaRecorder extends EventTarget {
  static supported = new Set(["video/webm", "video/webm;codecs=vp9"]);
  static last: FakeMediaRecorder | null = null;
  static isTypeSupported(type: string) {
    return FakeMediaRecorder.supported.has(type);
  }
  state: "inactive" | "recording" = "inactive";
  timeslice: number | undefined;
  ondataavailable: ((event: { data: Blob }) => void) | null = null;
  constructor(
    public stream: FakeStream,
    public options: { mimeType?: string },
  ) {
    super();
    FakeMediaRecorder.last = this;
  }
  start(timeslice?: number) {
    this.timeslice = timeslice;
    this.state = "recording";
  }
  /** One slice of data as the browser hands it over. */
  slice(bytes: string) {
    this.ondataavailable?.({ data: new Blob([bytes]) });
  }
  stop() {
    this.state = "inactive";
    // The browser reports the stop later, as it does with the last slice.
    queueMicrotask(() => this.dispatchEvent(new Event("stop")));
  }
}

export interface MediaFakes {
  getDisplayMedia: ReturnType<typeof vi.fn>;
  streams: FakeStream[];
  restore(): void;
}

export function installMediaFakes(): MediaFakes {
  const streams: FakeStream[] = [];
  const getDisplayMedia = vi.fn(async () => {
    const stream = new FakeStream();
    streams.push(stream);
    return stream;
  });
  const nav = navigator as unknown as { mediaDevices?: unknown };
  const hadDevices = "mediaDevices" in nav;
  const previous = nav.mediaDevices;
  Object.defineProperty(navigator, "mediaDevices", { configurable: true, value: { getDisplayMedia } });
  vi.stubGlobal("MediaRecorder", FakeMediaRecorder);
  return {
    getDisplayMedia,
    streams,
    restore() {
      if (hadDevices) Object.defineProperty(navigator, "mediaDevices", { configurable: true, value: previous });
      else delete (navigator as unknown as Record<string, unknown>).mediaDevices;
      vi.unstubAllGlobals();
      FakeMediaRecorder.last = null;
    },
  };
}
