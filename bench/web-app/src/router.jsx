import { createContext, useContext, useEffect, useState } from "react";

// A router of a few lines: the path in the address bar picks the page, and
// links change it without a reload.
const PathContext = createContext({ path: "/", go: () => {} });

export function Router({ children }) {
  const [path, setPath] = useState(window.location.pathname);
  useEffect(() => {
    const back = () => setPath(window.location.pathname);
    window.addEventListener("popstate", back);
    return () => window.removeEventListener("popstate", back);
  }, []);
  const go = (to) => {
    window.history.pushState(null, "", to);
    setPath(to);
  };
  return <PathContext.Provider value={{ path, go }}>{children}</PathContext.Provider>;
}

export function usePath() {
  return useContext(PathContext).path;
}

export function Link({ to, children }) {
  const { path, go } = useContext(PathContext);
  const follow = (event) => {
    event.preventDefault();
    go(to);
  };
  return (
    <a href={to} onClick={follow} className={path === to ? "current" : undefined}>
      {children}
    </a>
  );
}
