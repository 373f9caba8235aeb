"""The Debian package signed the way a single vendor package is: with
debsigs, when scripts/package.sh is given an OpenPGP key, and checked with
debsig-verify against the policy package.sh writes and the vendor's public
key, as an administrator installs them. The key is a throwaway one, in a
keyring of the test's own; the package is made again from the run's build
into a directory of the test's own (no second build).
"""
import os
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD_DIR, PACKAGING_TIMEOUT, SOURCE_DIR


def run(*args, check=True, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if check:
        assert done.returncode == 0, f"{args}: {done.stdout}{done.stderr}"
    return done


@pytest.fixture(scope="module")
def signed(machine_lock, tmp_path_factory):
    root = tmp_path_factory.mktemp("debsig")
    gnupg = root / "gnupg"
    gnupg.mkdir(mode=0o700)
    env = dict(os.environ, GNUPGHOME=str(gnupg))
    run("gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Helper Test Signing <signing@quorvantix.example>",
        "ed25519", "sign", "1d", env=env)
    made = run("bash", str(SOURCE_DIR / "scripts" / "package.sh"),
               env=dict(env, HELPER_BUILD_DIR=str(BUILD_DIR), HELPER_PACKAGE_DIR=str(root / "packages"),
                        HELPER_DEB_SIGN_KEY="signing@quorvantix.example"), timeout=PACKAGING_TIMEOUT)
    deb = Path(made.stdout.strip().splitlines()[-1])
    key_id = run("gpg", "--batch", "--with-colons", "--list-keys", "signing@quorvantix.example",
                 env=env).stdout.split("pub:")[1].split(":")[3]
    # What an administrator installs: the policy and the public key, each
    # under the key's ID (here in directories of the test's own).
    policies, keyrings = root / "policies" / key_id, root / "keyrings" / key_id
    policies.mkdir(parents=True)
    keyrings.mkdir(parents=True)
    (policies / "quorvantix-helper.pol").write_bytes((deb.parent / "quorvantix-helper.pol").read_bytes())
    (keyrings / "debsig.gpg").write_bytes(subprocess.run(["gpg", "--batch", "--export", key_id], env=env,
                                                         capture_output=True, check=True).stdout)
    return deb, root


def member(deb, name):
    return subprocess.run(["ar", "p", str(deb), name], capture_output=True, check=True).stdout


def debsig_verify(root, deb):
    return run("debsig-verify", "--policies-dir", str(root / "policies"), "--keyrings-dir", str(root / "keyrings"),
               str(deb), check=False)


def test_signed_package_verifies_and_is_the_unsigned_one_plus_its_signature(signed, deb):
    signed_deb, root = signed
    checked = debsig_verify(root, signed_deb)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert run("ar", "t", str(signed_deb)).stdout.split()[-1] == "_gpgorigin"
    # Signing adds its member and changes nothing else: the same package.
    for name in ("debian-binary", "control.tar.gz", "data.tar.gz"):
        assert member(signed_deb, name) == member(deb, name), name


def test_a_changed_byte_or_no_signature_fails_verification(signed, deb, tmp_path):
    signed_deb, root = signed
    data = bytearray(signed_deb.read_bytes())
    data[data.index(b"data.tar.gz") + 60 + 1000] ^= 0x01  # inside the data archive, past its ar header
    changed = tmp_path / signed_deb.name
    changed.write_bytes(data)
    assert debsig_verify(root, changed).returncode != 0
    assert debsig_verify(root, deb).returncode != 0
