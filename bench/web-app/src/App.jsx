import { lazy, Suspense } from "react";
import { Router, usePath } from "./router.jsx";
import Header from "./components/Header.jsx";
import NoteList from "./components/NoteList.jsx";

// The settings page is a chunk of its own, fetched on the first visit to it.
const Settings = lazy(() => import("./pages/Settings.jsx"));

function Page() {
  const path = usePath();
  if (path.startsWith("/settings")) {
    return (
      <Suspense fallback={<p className="loading">Loading…</p>}>
        <Settings />
      </Suspense>
    );
  }
  if (path === "/" || path.startsWith("/notes")) {
    return <NoteList />;
  }
  return <p className="missing">Nothing at {path}.</p>;
}

export default function App() {
  return (
    <Router>
      <Header />
      <main>
        <Page />
      </main>
    </Router>
  );
}
