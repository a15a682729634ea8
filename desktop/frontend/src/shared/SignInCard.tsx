// Sign-in form: the user's email and password go to the program's `login` command.
import { useState, type FormEvent } from "react";
import { invoke } from "./bridge";
import { Button, Card, ErrorNote, useAction } from "./ui";

export function SignInCard({ message, onSignedIn }: { message?: string; onSignedIn: () => void }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const action = useAction();

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const done = await action.run(async () => {
      await invoke("login", { request: { email, password } });
      return true;
    });
    if (done) {
      setPassword("");
      onSignedIn();
    }
  };

  return (
    <Card title="Sign in to Velmora AI" className="sign-in">
      {message && <p className="muted">{message}</p>}
      <form className="form" onSubmit={submit}>
        <label className="field">
          <span>Email</span>
          <input type="email" autoComplete="username" required value={email} onChange={(e) => setEmail(e.target.value)} />
        </label>
        <label className="field">
          <span>Password</span>
          <input type="password" autoComplete="current-password" required value={password} onChange={(e) => setPassword(e.target.value)} />
        </label>
        <ErrorNote error={action.error} onDismiss={action.clearError} />
        <Button type="submit" kind="primary" busy={action.busy}>
          Sign in
        </Button>
      </form>
    </Card>
  );
}
