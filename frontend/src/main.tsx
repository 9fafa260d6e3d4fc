import { StrictMode } from "react";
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
askSettingsEarly(loadOnboardingWizard);
void pageFontsLoaded().then(() => {
  markStart("page-fonts");
  createRoot(root).render(
    <StrictMode>
      <ErrorBoundary>
        <App />
      </ErrorBoundary>
    </StrictMode>,
  );
});
