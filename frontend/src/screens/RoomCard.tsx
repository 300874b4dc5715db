import type { CSSProperties } from "react";
import type { Room } from "../bridge";
import { formatPerHour } from "../look/rules";

/** The room tile's letter and colours: the name's first character, its hue from its code. */
export function roomTile(name: string, active: boolean): { letter: string; style: CSSProperties } {
  const first = name.length > 0 ? String.fromCodePoint(name.codePointAt(0)!) : "";
  const hue = first ? (name.charCodeAt(0) * 137) % 360 : 0;
  return {
    letter: first ? first.toUpperCase() : "?",
    style: {
      background: `linear-gradient(135deg, hsl(${hue}, 50%, 20%), hsl(${hue}, 60%, 12%))`,
      color: `hsl(${hue}, 80%, 70%)`,
      borderColor: active ? `hsl(${hue}, 50%, 35%)` : "rgba(255, 255, 255, 0.06)",
    },
  };
}

/** The card's bottom line: tariff, then the hourly price or "бесплатно". */
export function roomTerms(room: Pick<Room, "TariffName" | "PricePerMinute">): string {
  const tariff = room.TariffName || "без тарифа";
  const price = room.PricePerMinute ? ` · ${formatPerHour(room.PricePerMinute)}` : " · бесплатно";
  return tariff + price;
}

/** The virtual address without its prefix length. */
export function bareAddress(virtualIP: string | undefined): string {
  return (virtualIP ?? "").split("/")[0] ?? "";
}

export function RoomCard({ room, position, onEnter }: { room: Room; position: number; onEnter(): void }) {
  const name = room.Name ?? "";
  const active = room.Active === true;
  const tile = roomTile(name, active);
  const address = bareAddress(room.VirtualIP);
  return (
    <button
      type="button"
      className={active ? "room-card card active" : "room-card card"}
      style={{ animationDelay: `${0.04 * position}s` }}
      onClick={onEnter}
    >
      <span className="top">
        <span className="tile" style={tile.style} aria-hidden="true">
          {tile.letter}
        </span>
        <span className="titles">
          <span className="name-row">
            <span className="name">{name}</span>
            {room.IsOwner ? <span className="badge owner">владелец</span> : <span className="badge">гость</span>}
          </span>
          <span className="tariff">{room.TariffName || "—"}</span>
        </span>
        <span className={active ? "state active" : "state paused"}>
          <span className="dot" />
          {active ? "Активна" : "Пауза"}
        </span>
      </span>
      <span className="bottom">
        <span>{roomTerms(room)}</span>
        {address ? <span>{address}</span> : null}
      </span>
    </button>
  );
}
