import type { ReactNode } from "react";

/** The frame of a screen still to be drawn: its title and whatever the caller adds. */
export function Placeholder({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <section className="placeholder">
      <h1>{title}</h1>
      {children}
    </section>
  );
}
