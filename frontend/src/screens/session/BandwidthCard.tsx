import { AlertTriangle } from "lucide-react";

/** The note on a room whose tariff limits the network's speed. */
export function BandwidthCard({ bandwidthBps }: { bandwidthBps: number }) {
  return (
    <section className="card bandwidth" role="note">
      <AlertTriangle size={16} />
      <div>
        <p>{`Скорость сети ограничена до ${Math.round(bandwidthBps / 1_000_000)} МБ/с`}</p>
        <p className="small">
          Для игры хватает с запасом, но передавать файлы через туннель не получится. Перейдите на тариф выше, чтобы
          убрать ограничение.
        </p>
      </div>
    </section>
  );
}
