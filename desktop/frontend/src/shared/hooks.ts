// Hooks that tie a page to the program: its events, and the content height the shell sizes a window to.
import { useEffect, useRef } from "react";
import { errorText, invoke, listen } from "./bridge";

/** Subscribes to a program event for the life of the component; a failed subscription goes to `onError`. */
export function useShellEvent<T>(event: string, handler: (payload: T) => void, onError?: (text: string) => void): void {
  const handlerRef = useRef(handler);
  handlerRef.current = handler;
  const errorRef = useRef(onError);
  errorRef.current = onError;
  useEffect(() => {
    let stop: (() => void) | undefined;
    let cancelled = false;
    listen<T>(event, (payload) => handlerRef.current(payload))
      .then((unlisten) => {
        if (cancelled) unlisten();
        else stop = unlisten;
      })
      .catch((failure) => errorRef.current?.(`Cannot follow "${event}": ${errorText(failure)}`));
    return () => {
      cancelled = true;
      stop?.();
    };
  }, [event]);
}

/**
 * Tells the program the height of an element's content (whole logical pixels) whenever it changes,
 * through `command` (`set_widget_content_height` or `set_side_tab_content_height`).
 */
export function useReportedHeight(element: HTMLElement | null, command: string, onError: (text: string) => void): void {
  const errorRef = useRef(onError);
  errorRef.current = onError;
  useEffect(() => {
    if (!element || typeof ResizeObserver === "undefined") return;
    let last = -1;
    let frame = 0;
    const report = () => {
      frame = 0;
      const height = Math.max(0, Math.ceil(element.getBoundingClientRect().height));
      if (height === last) return;
      last = height;
      invoke(command, { contentHeight: height }).catch((failure) => errorRef.current(errorText(failure)));
    };
    const observer = new ResizeObserver(() => {
      if (!frame) frame = requestAnimationFrame(report);
    });
    observer.observe(element);
    report();
    return () => {
      observer.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [element, command]);
}

/**
 * Calls `onShown` each time the page's window comes back into view (shown again or focused), so a
 * page that stayed loaded while hidden reads the program's state anew.
 */
export function useShownAgain(onShown: () => void): void {
  const handlerRef = useRef(onShown);
  handlerRef.current = onShown;
  useEffect(() => {
    const shown = () => {
      if (document.visibilityState !== "hidden") handlerRef.current();
    };
    window.addEventListener("focus", shown);
    document.addEventListener("visibilitychange", shown);
    return () => {
      window.removeEventListener("focus", shown);
      document.removeEventListener("visibilitychange", shown);
    };
  }, []);
}
