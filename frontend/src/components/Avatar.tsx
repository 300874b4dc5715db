import { avatarColours, initials } from "../look/rules";

export function Avatar({ name, size }: { name: string; size: number }) {
  const { background, text } = avatarColours(name);
  return (
    <span
      className="avatar"
      data-testid="avatar"
      style={{ width: size, height: size, background, color: text, fontSize: size * 0.38 }}
    >
      {initials(name)}
    </span>
  );
}
