import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./fonts.css";
import "./styles.css";
// The service client is made when this module graph loads, before anything renders.
import "./supabase";
import { AppRoot } from "./app/AppRoot";
import { routeForPath } from "./app/route";
import { AuthCallbackPage } from "./components/login/AuthCallbackPage";
import { pauseAnimationsWhenUnseen } from "./lib/pageSeen";

pauseAnimationsWhenUnseen();

const Page = routeForPath(window.location.pathname) === "auth-callback" ? AuthCallbackPage : AppRoot;

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Page />
  </StrictMode>,
);
