import { MonitorIcon } from "./MonitorIcon";

export interface BrandLogoProps {
  size?: "sm" | "md" | "lg";
  showName?: boolean;
  tagline?: string;
}

export function BrandLogo({ size = "md", showName = true, tagline }: BrandLogoProps) {
  const small = size === "sm";
  const name = (
    <>
      <span className="brand-name-first">Quor</span>
      <span className="brand-name-rest">vel</span>
    </>
  );
  const nameClass = small ? "brand-name sm inline" : size === "lg" ? "brand-name lg" : "brand-name";
  return (
    <div className={small ? "brand-logo brand-logo-inline" : "brand-logo"}>
      <div className={small ? "brand-mark sm" : "brand-mark"} aria-hidden="true">
        <MonitorIcon className={small ? "brand-icon sm" : "brand-icon"} />
      </div>
      {showName && (
        <div className="brand-copy">
          {small ? <p className={nameClass}>{name}</p> : <h1 className={nameClass}>{name}</h1>}
          {tagline !== undefined && <p className="brand-tag">{tagline}</p>}
        </div>
      )}
    </div>
  );
}
