// A fake shell global for unit tests: records calls and answers from a table.
import { afterEach } from "vitest";

export interface FakeCall {
  command: string;
  args: Record<string, unknown> | undefined;
}

export function installFakeShell(answer: (command: string, args?: Record<string, unknown>) => unknown): FakeCall[] {
  const calls: FakeCall[] = [];
  (globalThis as { window?: unknown }).window = {
    __VELMORA_SHELL__: {
      invoke: async (command: string, args?: Record<string, unknown>) => {
        calls.push({ command, args });
        return answer(command, args);
      },
    },
  };
  return calls;
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});
