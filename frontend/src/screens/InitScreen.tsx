export function InitScreen() {
  return (
    <div className="init">
      <div className="spinner" role="progressbar" aria-label="torvik.lan" />
      <span className="caption">torvik.lan</span>
    </div>
  );
}
