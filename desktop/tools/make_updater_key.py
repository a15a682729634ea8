#!/usr/bin/env python3
# Makes the Ed25519 key pair that signs our releases: the secret half as a PKCS #8 PEM file (mode 0600),
# the public half as a two-line minisign public-key file, whose standard Base64 is the text compiled in.
import argparse
import base64
import os
import subprocess
import sys


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, check=True, capture_output=True).stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("out_dir", help="folder for updater.key and updater.pub (created; files must not exist)")
    args = parser.parse_args()

    os.makedirs(args.out_dir, mode=0o700, exist_ok=True)
    secret_path = os.path.join(args.out_dir, "updater.key")
    public_path = os.path.join(args.out_dir, "updater.pub")
    for path in (secret_path, public_path):
        if os.path.exists(path):
            sys.exit(f"{path} exists already; refusing to replace a signing key")

    # The secret never passes through a file that others can read.
    secret_pem = openssl("genpkey", "-algorithm", "ed25519")
    fd = os.open(secret_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(secret_pem)

    # SubjectPublicKeyInfo of Ed25519 ends with the 32 raw key bytes.
    spki = openssl("pkey", "-pubout", "-outform", "DER", stdin=secret_pem)
    raw_public = spki[-32:]
    key_id = os.urandom(8)
    key_line = base64.b64encode(b"Ed" + key_id + raw_public).decode()
    key_id_hex = "%016X" % int.from_bytes(key_id, "little")
    text = f"untrusted comment: minisign public key: {key_id_hex}\n{key_line}\n"
    with open(public_path, "x") as f:
        f.write(text)

    print(base64.b64encode(text.encode()).decode())


if __name__ == "__main__":
    main()
