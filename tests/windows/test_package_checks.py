"""What an administrator can check of the Windows packages
(scripts/package-windows.sh): that they are what the sources give, and that
they are the vendor's.

Reproducible: helper.exe built again in a clean directory elsewhere, later,
reusing the build's static nghttp2, is the same file; so is the zip made
from it; the two MSIs have the same tables and cabinet (wixl writes a fresh
package code and time into each MSI's summary information, docs/windows.md).
Only the service is built again (no tests): about one build of helper.exe.

Signed: a throwaway certificate authority and a code-signing certificate it
issued, made here with OpenSSL; the packages made with it verify against that
authority with osslsigncode, helper.exe is signed inside the zip and the MSI
as well as the MSI itself, the password reaches no command line, and one
byte changed in a section of the signed helper.exe fails verification.
Windows' own loader and Wine's msiexec ignore the signature otherwise: the
signed MSI installs and serves as the unsigned one does.
"""
import os
import re
import shutil
import struct
import subprocess
import time
import zipfile
from pathlib import Path

import pytest

from conftest import BUILD_DIR, SOURCE_DIR, windows_path
from test_package_msi import (Msi, allowed_digest, assert_serves, clean_prefix, msiexec,  # noqa: F401
                              products, properties)
from test_package import service_exists

BUILD_TIMEOUT = 3600  # against a hang only: a loaded machine may take many minutes
PACKAGING_TIMEOUT = 300
PASSWORD = "a password no command line may show"
CERTIFICATE_TABLE = 4  # IMAGE_DIRECTORY_ENTRY_SECURITY


def run(*args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{args}: {done.stdout}{done.stderr}"
    return done


def package(build_dir, env=None):
    """package-windows.sh on a build as it is: (zip, msi)."""
    made = subprocess.run(["bash", str(SOURCE_DIR / "scripts" / "package-windows.sh")],
                          env=dict(os.environ, HELPER_SKIP_BUILD="1", HELPER_WINDOWS_BUILD_DIR=str(build_dir),
                                   **(env or {})),
                          capture_output=True, text=True, timeout=PACKAGING_TIMEOUT)
    assert made.returncode == 0, made.stderr
    zip_file, msi_file = (Path(line) for line in made.stdout.split())
    return zip_file, msi_file


def cached(name):
    found = re.search(rf"^{name}:\w+=(.*)$", (BUILD_DIR / "CMakeCache.txt").read_text(), re.M)
    return found.group(1) if found else ""


def msi_contents(msi, unpack_dir):
    """Every table exported as text (the summary information apart), the
    cabinet as it is stored, and every file in it."""
    tables = set(run("msiinfo", "tables", str(msi)).stdout.split()) - {"_SummaryInformation"}
    exported = {table: run("msiinfo", "export", str(msi), table).stdout for table in tables}
    cabinet = subprocess.run(["msiinfo", "extract", str(msi), "helper.cab"], capture_output=True, check=True).stdout
    run("msiextract", "-C", str(unpack_dir), str(msi))
    files = {str(f.relative_to(unpack_dir)): f.read_bytes() for f in unpack_dir.rglob("*") if f.is_file()}
    return exported, cabinet, files


def pe_sections(image):
    """(name, raw offset, raw size) of each section of a PE image."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    table = pe + 24 + optional_size
    sections = []
    for i in range(count):
        name, _, _, raw_size, raw_offset = struct.unpack_from("<8sIIII", image, table + 40 * i)
        sections.append((name.rstrip(b"\0").decode(), raw_offset, raw_size))
    return sections


def certificate_table(image):
    """(file offset, size) of the Authenticode signature; (0, 0) if unsigned."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    assert struct.unpack_from("<H", image, pe + 24)[0] == 0x20B  # PE32+
    return struct.unpack_from("<II", image, pe + 24 + 112 + 8 * CERTIFICATE_TABLE)


# --- reproducible ---------------------------------------------------------

@pytest.fixture(scope="module")
def second_build(tmp_path_factory):
    """helper.exe built again, in a clean directory of another path length,
    with the first build's allowed program and static nghttp2."""
    build = tmp_path_factory.mktemp("rebuild") / "another-windows-build"
    options = [f"-D{name}={cached(name)}" for name in
               ("HELPER_ALLOWED_PROGRAM", "HELPER_ALLOWED_PROGRAM_DIGEST", "HELPER_ALLOWED_PROGRAM_SIZE",
                "HELPER_NGHTTP2_PREFIX", "CMAKE_BUILD_TYPE") if cached(name)]
    env = dict(os.environ, TZ="Pacific/Kiritimati")
    run("cmake", "-S", str(SOURCE_DIR), "-B", str(build), "-G", "Ninja",
        f"-DCMAKE_TOOLCHAIN_FILE={SOURCE_DIR / 'cmake' / 'mingw-w64-x86_64.cmake'}", "-DBUILD_TESTING=OFF",
        *options, env=env, timeout=BUILD_TIMEOUT)
    run("cmake", "--build", str(build), "-j2", "--target", "helper", env=env, timeout=BUILD_TIMEOUT)
    return build


def test_a_second_build_gives_the_same_executable_zip_and_msi(second_build, tmp_path):
    first_exe, second_exe = (BUILD_DIR / "helper.exe").read_bytes(), (second_build / "helper.exe").read_bytes()
    assert first_exe == second_exe, "helper.exe differs between two builds of one commit"
    first_zip, first_msi = package(BUILD_DIR)
    time.sleep(1.1)  # packed at least a second later
    second_zip, second_msi = package(second_build, {"TZ": "Pacific/Kiritimati"})
    assert (first_zip.name, first_msi.name) == (second_zip.name, second_msi.name)
    assert first_zip.read_bytes() == second_zip.read_bytes()
    with zipfile.ZipFile(first_zip) as opened:
        epoch = int(run("git", "-C", str(SOURCE_DIR), "log", "-1", "--format=%ct").stdout)
        # DOS times count two seconds at a time; zip rounds an odd second up.
        assert {info.date_time for info in opened.infolist()} == {time.gmtime(epoch + epoch % 2)[:6]}
        assert certificate_table(opened.read("helper.exe")) == (0, 0), "signed without a certificate named"
    first_tables, first_cabinet, first_files = msi_contents(first_msi, tmp_path / "first")
    second_tables, second_cabinet, second_files = msi_contents(second_msi, tmp_path / "second")
    assert first_tables == second_tables
    assert first_cabinet == second_cabinet
    assert first_files == second_files and list(first_files) == ["Quorvantix Helper/helper.exe"]
    summaries = [run("msiinfo", "suminfo", str(m)).stdout.splitlines() for m in (first_msi, second_msi)]
    differing = {line.split(":")[0] for line in set(summaries[0]) ^ set(summaries[1])}
    # The fields docs/windows.md lists, which wixl writes fresh into every MSI.
    assert differing <= {"Revision number (UUID)", "Created", "Last saved"}, differing


# --- signed ---------------------------------------------------------------

@pytest.fixture(scope="module")
def authority(tmp_path_factory):
    """A throwaway CA and a code-signing certificate it issued (no CRL
    distribution point, which verification would try to fetch), as a
    PKCS#12 file with a password, and the file holding that password."""
    d = tmp_path_factory.mktemp("authority")
    (d / "leaf.ext").write_text("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                "extendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\n"
                                "authorityKeyIdentifier=keyid\n")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "ca.key", "-out", d / "ca.pem",
        "-days", "2", "-subj", "/CN=helper test authority", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d / "leaf.key", "-out", d / "leaf.csr",
        "-subj", "/CN=helper test code signing")
    run("openssl", "x509", "-req", "-in", d / "leaf.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
        "-CAcreateserial", "-days", "1", "-extfile", d / "leaf.ext", "-out", d / "leaf.pem")
    (d / "password").write_text(PASSWORD + "\n")
    d.joinpath("password").chmod(0o600)
    run("openssl", "pkcs12", "-export", "-inkey", d / "leaf.key", "-in", d / "leaf.pem", "-certfile", d / "ca.pem",
        "-out", d / "leaf.p12", "-passout", f"file:{d / 'password'}")
    return d


@pytest.fixture(scope="module")
def signed(authority, tmp_path_factory):
    """The packages of the build, made with the certificate named, through an
    osslsigncode that records every command line it is given."""
    root = tmp_path_factory.mktemp("signed")
    build = root / "build"
    build.mkdir()
    for name in ("helper.exe", "helper_allowed_digest.cpp", "CMakeCache.txt"):
        shutil.copy(BUILD_DIR / name, build / name)
    tools = root / "tools"
    tools.mkdir()
    recorder = tools / "osslsigncode"
    recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$*" >>"{root / "command-lines"}"\n'
                        f'exec {shutil.which("osslsigncode")} "$@"\n')
    recorder.chmod(0o755)
    zip_file, msi_file = package(build, {"HELPER_SIGN_PKCS12": str(authority / "leaf.p12"),
                                         "HELPER_SIGN_PASSWORD_FILE": str(authority / "password"),
                                         "PATH": f"{tools}:{os.environ['PATH']}"})
    with zipfile.ZipFile(zip_file) as opened:
        (root / "helper.exe").write_bytes(opened.read("helper.exe"))
    return {"exe": root / "helper.exe", "zip": zip_file, "msi": msi_file,
            "command_lines": (root / "command-lines").read_text(), "root": root}


def verify(authority, path):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(authority / "ca.pem"), "-in", str(path)],
                          capture_output=True, text=True)


def test_signed_executable_and_msi_verify_against_the_authority(authority, signed, tmp_path):
    for path in (signed["exe"], signed["msi"]):
        checked = verify(authority, path)
        assert checked.returncode == 0, checked.stdout + checked.stderr
        assert "Signature verification: ok" in checked.stdout
    # The MSI holds the signed helper.exe too.
    run("msiextract", "-C", str(tmp_path), str(signed["msi"]))
    assert (tmp_path / "Quorvantix Helper" / "helper.exe").read_bytes() == signed["exe"].read_bytes()
    # Signed twice (helper.exe, then the MSI), never with the password in view.
    assert len(signed["command_lines"].splitlines()) == 2
    assert PASSWORD not in signed["command_lines"]


def test_another_authority_does_not_verify(signed, tmp_path):
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", tmp_path / "other.key",
        "-out", tmp_path / "ca.pem", "-days", "1", "-subj", "/CN=helper test authority")
    assert verify(tmp_path, signed["exe"]).returncode != 0


def test_one_byte_changed_in_a_section_fails_verification(authority, signed, tmp_path):
    image = bytearray(signed["exe"].read_bytes())
    offset, size = certificate_table(image)
    assert size > 0
    for name, raw_offset, raw_size in pe_sections(image):
        if name in (".text", ".rdata"):
            changed = bytearray(image)
            changed[raw_offset + raw_size // 2] ^= 0x01
            target = tmp_path / f"changed{name}.exe"
            target.write_bytes(changed)
            checked = verify(authority, target)
            assert checked.returncode != 0, f"a byte changed in {name} still verifies: {checked.stdout}"


def test_signing_needs_a_password_source(authority, tmp_path):
    made = subprocess.run(["bash", str(SOURCE_DIR / "scripts" / "package-windows.sh")],
                          env=dict(os.environ, HELPER_SKIP_BUILD="1", HELPER_WINDOWS_BUILD_DIR=str(BUILD_DIR),
                                   HELPER_SIGN_PKCS12=str(authority / "leaf.p12")),
                          capture_output=True, text=True, timeout=PACKAGING_TIMEOUT)
    assert made.returncode != 0 and "HELPER_SIGN_PASSWORD" in made.stderr


def test_signed_msi_installs_and_serves_under_wine(wine, signed, clean_prefix):
    # Judged as test_package_msi judges an installed package.
    msi = msi_record(signed)
    assert msiexec(wine, "/i", windows_path(msi.path)) == 0
    assert_serves(wine, msi)
    assert msiexec(wine, "/x", windows_path(msi.path)) == 0
    assert not service_exists(wine)
    assert products(wine) == {}


def msi_record(signed):
    unpack = signed["root"] / "unpacked"
    run("msiextract", "-C", str(unpack), str(signed["msi"]))
    files = {str(f.relative_to(unpack)): f.read_bytes() for f in unpack.rglob("*") if f.is_file()}
    return Msi(signed["msi"], allowed_digest(BUILD_DIR / "helper_allowed_digest.cpp"),
               properties(signed["msi"])["ProductVersion"], files)
