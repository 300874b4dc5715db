export function ReconnectStrip() {
  return (
    <div className="reconnect-strip" role="status">
      <span className="dot" />
      <span>Переподключение к серверу…</span>
    </div>
  );
}
