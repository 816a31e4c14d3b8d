import { describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { routeForPath } from "../../src/app/route";
import { BrandLogo } from "../../src/components/brand/BrandLogo";

describe("route selection", () => {
  it.each([
    ["/", "app"],
    ["/index.html", "app"],
    ["", "app"],
    ["/auth/callback", "auth-callback"],
    ["/auth/callback/", "auth-callback"],
    ["/auth/callback//", "app"],
    ["/Auth/Callback", "app"],
    ["/auth/callback2", "app"],
  ])("%j shows %s", (path, route) => expect(routeForPath(path)).toBe(route));
});

describe("BrandLogo", () => {
  it("defaults to the medium form with a heading and no tagline", () => {
    const { container } = render(<BrandLogo />);
    const root = container.firstElementChild!;
    expect(root.className).toBe("brand-logo");
    expect(root.querySelector(".brand-mark")?.getAttribute("aria-hidden")).toBe("true");
    expect(root.querySelector("svg")?.getAttribute("class")).toBe("brand-icon");
    const name = root.querySelector("h1.brand-name")!;
    expect(name.className).toBe("brand-name");
    expect(name.textContent).toBe("Quorvel");
    expect([...name.children].map((c) => c.className)).toEqual(["brand-name-first", "brand-name-rest"]);
    expect(root.querySelector(".brand-tag")).toBeNull();
  });

  it("small renders a paragraph name, never a heading", () => {
    const { container } = render(<BrandLogo size="sm" tagline="x" />);
    const root = container.firstElementChild!;
    expect(root.className).toBe("brand-logo brand-logo-inline");
    expect(root.querySelector("h1")).toBeNull();
    expect(root.querySelector("p.brand-name")?.className).toBe("brand-name sm inline");
    expect(root.querySelector(".brand-mark")?.className).toBe("brand-mark sm");
    expect(root.querySelector("svg")?.getAttribute("class")).toBe("brand-icon sm");
    expect(root.querySelector(".brand-copy > p.brand-tag")?.textContent).toBe("x");
  });

  it("large and name-less forms", () => {
    expect(render(<BrandLogo size="lg" />).container.querySelector("h1")?.className).toBe("brand-name lg");
    const bare = render(<BrandLogo showName={false} tagline="t" />).container;
    expect(bare.querySelector(".brand-copy")).toBeNull();
    expect(bare.querySelector(".brand-tag")).toBeNull();
  });
});
