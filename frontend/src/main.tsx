import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import { ErrorBoundary } from "./components/ErrorBoundary";
import "./index.css";
import { pageFontsLoaded } from "./pageFonts";

const container = document.getElementById("root");
if (!container) {
  throw new Error("The page has no #root element");
}

const root = container;
void pageFontsLoaded().then(() =>
  createRoot(root).render(
    <StrictMode>
      <ErrorBoundary>
        <App />
      </ErrorBoundary>
    </StrictMode>,
  ),
);
