import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import App, { loadOnboardingWizard } from "./App";
import { ErrorBoundary } from "./components/ErrorBoundary";
import "./index.css";
import { askSettingsEarly, markStart } from "./lib/startSettings";
import { pageFontsLoaded } from "./pageFonts";

const container = document.getElementById("root");
if (!container) {
  throw new Error("The page has no #root element");
}

const root = container;
markStart("page-script");
const settled = askSettingsEarly(loadOnboardingWizard);
void Promise.all([pageFontsLoaded().then(() => markStart("page-fonts")), settled]).then(() => {
  // Rendered at once, not in a later task: nothing else is waiting for the page.
  flushSync(() =>
    createRoot(root).render(
      <StrictMode>
        <ErrorBoundary>
          <App />
        </ErrorBoundary>
      </StrictMode>,
    ),
  );
});
