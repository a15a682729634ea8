// Sign out, asked once: the drive folder empties on screen until the next sign-in, which nobody expects.
import { useState } from "react";
import { invoke } from "./bridge";
import { Button, ErrorNote, useAction } from "./ui";

export const SIGN_OUT_NOTE =
  "Signing out empties your Kossam folder on this computer until you sign in again. Your files stay on your drive, and the ones on this computer stay in Velmora AI's data folder; a note in the folder says where.";

export function SignOutButton({ kind = "ghost", onSignedOut }: { kind?: "ghost" | "danger"; onSignedOut: () => void | Promise<void> }) {
  const signOut = useAction();
  const [asking, setAsking] = useState(false);
  const confirm = () =>
    void signOut.run(async () => {
      await invoke("logout");
      setAsking(false);
      await onSignedOut();
    });
  return (
    <>
      {asking ? (
        <div className="inline-warning sign-out-question" role="group" aria-label="Sign out">
          <span>{SIGN_OUT_NOTE}</span>
          <span className="row">
            <Button kind="danger" busy={signOut.busy} onClick={confirm}>
              Sign out
            </Button>
            <Button kind="ghost" disabled={signOut.busy} onClick={() => setAsking(false)}>
              Cancel
            </Button>
          </span>
        </div>
      ) : (
        <Button kind={kind} onClick={() => setAsking(true)}>
          Sign out
        </Button>
      )}
      <ErrorNote error={signOut.error} onDismiss={signOut.clearError} />
    </>
  );
}
