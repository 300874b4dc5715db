/** The product's mark: a rounded square holding a glowing line glyph of linked machines. */
export function LogoMark({ size }: { size: 16 | 32 | 56 }) {
  const inset = size * 0.18;
  const glyph = size - 2 * inset;
  return (
    <span className="logo-mark" style={{ width: size, height: size, borderRadius: size * 0.24 }} aria-hidden="true">
      <svg width={glyph} height={glyph} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round">
        <rect x="9" y="2" width="6" height="6" rx="1" />
        <rect x="2" y="16" width="6" height="6" rx="1" />
        <rect x="16" y="16" width="6" height="6" rx="1" />
        <path d="M12 8v4M5 16v-4h14v4" />
      </svg>
    </span>
  );
}
