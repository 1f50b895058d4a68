// An agent's tags as small pills (nothing when there are none).
export function Tags({ tags }: { tags: string[] }) {
  if (!tags.length) return null;
  return (
    <div className="mk-tags">
      {tags.map((t, i) => (
        <span key={`${i}-${t}`} className="mk-tag">{t}</span>
      ))}
    </div>
  );
}
