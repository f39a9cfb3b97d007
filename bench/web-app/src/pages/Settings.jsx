import { useState } from "react";
import "./settings.css";

export default function Settings() {
  const [units, setUnits] = useState("metric");
  const [digest, setDigest] = useState(true);
  return (
    <section className="settings">
      <h2>Settings</h2>
      <label>
        Units
        <select value={units} onChange={(event) => setUnits(event.target.value)}>
          <option value="metric">Metric</option>
          <option value="imperial">Imperial</option>
        </select>
      </label>
      <label>
        <input type="checkbox" checked={digest} onChange={(event) => setDigest(event.target.checked)} />
        Weekly digest
      </label>
    </section>
  );
}
