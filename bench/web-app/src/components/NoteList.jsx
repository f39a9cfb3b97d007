import { useMemo, useState } from "react";

const NOTES = [
  { id: 1, title: "Heron at the weir", body: "Stood still for twenty minutes, then took a roach.", tags: ["birds"] },
  { id: 2, title: "Alder catkins", body: "Open on the south bank, still shut on the north.", tags: ["trees"] },
  { id: 3, title: "Otter spraint", body: "Fresh, on the flat stone below the footbridge.", tags: ["mammals"] },
  { id: 4, title: "Frogspawn", body: "Three clumps in the ditch by the gate.", tags: ["amphibians"] },
  { id: 5, title: "Kingfisher", body: "Two passes upstream, low over the water.", tags: ["birds"] },
];

export default function NoteList() {
  const [query, setQuery] = useState("");
  const shown = useMemo(() => {
    const wanted = query.trim().toLowerCase();
    return NOTES.filter((note) => !wanted || `${note.title} ${note.body} ${note.tags.join(" ")}`.toLowerCase().includes(wanted));
  }, [query]);
  return (
    <section className="notes">
      <input type="search" placeholder="Search notes" value={query} onChange={(event) => setQuery(event.target.value)} />
      <ul>
        {shown.map((note) => (
          <li key={note.id}>
            <h2>{note.title}</h2>
            <p>{note.body}</p>
            <span className="tags">{note.tags.join(", ")}</span>
          </li>
        ))}
      </ul>
      {shown.length === 0 && <p className="missing">No note matches.</p>}
    </section>
  );
}
