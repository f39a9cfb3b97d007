import { Link } from "../router.jsx";

export default function Header() {
  return (
    <header className="top">
      <h1>Field notes</h1>
      <nav>
        <Link to="/">Notes</Link>
        <Link to="/settings">Settings</Link>
      </nav>
    </header>
  );
}
