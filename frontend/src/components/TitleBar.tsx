import { Minus, PanelBottomClose, Square } from "lucide-react";
import type { ShellOps } from "../bridge";
import { LogoMark } from "./LogoMark";

/** The window's own title bar: the drag region, the title and the window buttons. */
export function TitleBar({ subtitle, shell }: { subtitle?: string | null; shell: ShellOps }) {
  return (
    <header className="title-bar" data-drag-region="">
      <div className="title">
        <LogoMark size={16} />
        <span>torvik.lan</span>
        {subtitle ? (
          <>
            <span className="sep"> / </span>
            <span className="subtitle">{subtitle}</span>
          </>
        ) : null}
      </div>
      <div className="buttons" data-drag-exclude="">
        <button type="button" title="Свернуть" aria-label="Свернуть" onClick={() => shell.minimise()}>
          <Minus size={14} />
        </button>
        <button type="button" title="Развернуть" aria-label="Развернуть" onClick={() => shell.toggleMaximise()}>
          <Square size={12} />
        </button>
        <button type="button" className="to-tray" title="Свернуть в трей" aria-label="Свернуть в трей" onClick={() => shell.hide()}>
          <PanelBottomClose size={14} />
        </button>
      </div>
    </header>
  );
}
