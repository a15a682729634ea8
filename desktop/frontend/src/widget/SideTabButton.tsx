// The side-tab button: a click opens or closes the popover, a drag moves the button's window.
import { useRef, useState, type PointerEvent } from "react";
import { errorText, invoke } from "../shared/bridge";
import { useShellEvent } from "../shared/hooks";
import { logError } from "../shared/logging";
import { Logo } from "../shared/ui";

const DRAG_THRESHOLD = 4;

export function SideTabButton() {
  const [open, setOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const press = useRef<{ x: number; y: number; dragging: boolean } | null>(null);

  const fail = (failure: unknown) => {
    const text = errorText(failure);
    setError(text);
    logError("side-tab.button", text);
  };
  const call = (command: string) => {
    invoke(command).then(() => setError(null), fail);
  };

  useShellEvent("side-tab-popover-shown", () => setOpen(true), setError);
  useShellEvent("side-tab-popover-hide-request", () => setOpen(false), setError);

  const onPointerDown = (event: PointerEvent<HTMLButtonElement>) => {
    if (event.button !== 0) return;
    press.current = { x: event.clientX, y: event.clientY, dragging: false };
    event.currentTarget.setPointerCapture(event.pointerId);
  };
  const onPointerMove = (event: PointerEvent<HTMLButtonElement>) => {
    const current = press.current;
    if (!current || current.dragging) return;
    if (Math.hypot(event.clientX - current.x, event.clientY - current.y) >= DRAG_THRESHOLD) {
      current.dragging = true;
      call("start_side_tab_drag");
    }
  };
  const endPress = () => {
    const current = press.current;
    press.current = null;
    if (!current) return;
    call(current.dragging ? "finish_side_tab_drag" : "toggle_side_tab_popover");
  };

  return (
    <button
      type="button"
      className={`side-tab${open ? " is-open" : ""}${error ? " has-error" : ""}`}
      title={error ?? "Velmora AI"}
      aria-label={error ? `Velmora AI: ${error}` : "Velmora AI"}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={endPress}
      onPointerCancel={endPress}
      onClick={(event) => {
        // Keyboard activation has no pointer press.
        if (event.detail === 0) call("toggle_side_tab_popover");
      }}
    >
      <Logo size={36} />
      {error && <span className="side-tab-alert" aria-hidden="true">!</span>}
    </button>
  );
}
