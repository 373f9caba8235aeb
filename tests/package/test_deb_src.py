"""scripts/enable-deb-src.sh: deb-src entries derived from a machine's own
package sources, checked by apt itself reading the result.

Each case is a small apt configuration directory; apt runs against it with
`--print-uris update`, which reads every entry and prints the index files it
would fetch, fetching nothing.
"""
import re
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "enable-deb-src.sh"

RELEASE_STANZAS = """\
Types: deb
# an address kept for the record
URIs: http://archive.example/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://archive.example/debian-security
Suites: bookworm-security
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 bWFkZSB1cCBmb3IgdGhlIHRlc3Q=
 -----END PGP PUBLIC KEY BLOCK-----
"""
OTHER_STANZA = """\
Types: deb
URIs: https://vendor.example/apt
Suites: nodistro
Components: main
"""
DISABLED_STANZA = """\
Types: deb
URIs: http://old.example/debian
Suites: bookworm
Components: main
Enabled: no
"""
ONE_LINE = """\
# the machine's own list
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://archive.example/debian bookworm main
deb http://archive.example/debian bookworm-updates main non-free-firmware
deb http://vendor.example/apt stable main
"""


def apt_index_uris(apt_dir, tmp_path):
    """The Sources index URIs apt would fetch for `apt_dir`; fails on any
    complaint from apt about the entries."""
    lists = tmp_path / "lists"
    (lists / "partial").mkdir(parents=True, exist_ok=True)
    result = subprocess.run(
        ["apt-get", "-o", "Dir::Etc::SourceList=" + str(apt_dir / "sources.list"),
         "-o", "Dir::Etc::SourceParts=" + str(apt_dir / "sources.list.d"),
         "-o", "Dir::State::Lists=" + str(lists), "-o", "Debug::NoLocking=1",
         "--print-uris", "update"], capture_output=True, text=True)
    assert result.returncode == 0 and "E:" not in result.stderr, result.stderr
    return {m for m in re.findall(r"'([^']+/source/Sources\.xz)'", result.stdout)}


def machine(tmp_path, sources_list="", parts=None):
    apt_dir = tmp_path / "apt"
    (apt_dir / "sources.list.d").mkdir(parents=True)
    (apt_dir / "sources.list").write_text(sources_list)
    for name, text in (parts or {}).items():
        (apt_dir / "sources.list.d" / name).write_text(text)
    return apt_dir


def enable(apt_dir, release="bookworm"):
    return subprocess.run(["bash", str(SCRIPT), str(apt_dir), release], capture_output=True, text=True)


def own_files(apt_dir):
    return {p: p.read_text() for p in apt_dir.rglob("*") if p.is_file() and "helper-deb-src" not in p.name}


@pytest.mark.parametrize("sources_list,parts,expected", [
    ("", {"debian.sources": RELEASE_STANZAS, "vendor.sources": OTHER_STANZA + "\n" + DISABLED_STANZA},
     {"http://archive.example/debian/dists/bookworm/main/source/Sources.xz",
      "http://archive.example/debian/dists/bookworm/contrib/source/Sources.xz",
      "http://archive.example/debian/dists/bookworm-updates/main/source/Sources.xz",
      "http://archive.example/debian/dists/bookworm-updates/contrib/source/Sources.xz",
      "http://archive.example/debian-security/dists/bookworm-security/main/source/Sources.xz"}),
    (ONE_LINE, {"vendor.sources": OTHER_STANZA},
     {"http://archive.example/debian/dists/bookworm/main/source/Sources.xz",
      "http://archive.example/debian/dists/bookworm-updates/main/source/Sources.xz",
      "http://archive.example/debian/dists/bookworm-updates/non-free-firmware/source/Sources.xz"}),
    # No entry names the release: every entry is taken.
    ("deb http://archive.example/debian stable main\n", {"vendor.sources": OTHER_STANZA},
     {"http://archive.example/debian/dists/stable/main/source/Sources.xz",
      "https://vendor.example/apt/dists/nodistro/main/source/Sources.xz"}),
], ids=["deb822", "one-line", "no entry of the release"])
def test_derives_deb_src_from_the_machines_entries(tmp_path, sources_list, parts, expected):
    apt_dir = machine(tmp_path, sources_list, parts)
    before = own_files(apt_dir)
    assert apt_index_uris(apt_dir, tmp_path) == set()
    result = enable(apt_dir)
    assert (result.returncode, result.stdout) == (0, "added\n"), result.stderr
    assert apt_index_uris(apt_dir, tmp_path) == expected
    assert own_files(apt_dir) == before  # the machine's own files are untouched
    # A second run finds the source entries and adds nothing.
    written = {p: p.read_text() for p in (apt_dir / "sources.list.d").glob("helper-deb-src.*")}
    assert enable(apt_dir).stdout == "present\n"
    assert {p: p.read_text() for p in (apt_dir / "sources.list.d").glob("helper-deb-src.*")} == written


@pytest.mark.parametrize("sources_list,parts", [
    ("deb-src http://archive.example/debian bookworm main\n", {"debian.sources": RELEASE_STANZAS}),
    ("", {"debian.sources": RELEASE_STANZAS.replace("Types: deb\n", "Types: deb deb-src\n", 1)}),
], ids=["one-line", "deb822"])
def test_existing_deb_src_is_left_alone(tmp_path, sources_list, parts):
    apt_dir = machine(tmp_path, sources_list, parts)
    before = own_files(apt_dir)
    assert enable(apt_dir).stdout == "present\n"
    assert own_files(apt_dir) == before
    assert not list((apt_dir / "sources.list.d").glob("helper-deb-src.*"))


def test_nothing_to_derive_from(tmp_path):
    apt_dir = machine(tmp_path, "# no entries\n", {"vendor.sources": DISABLED_STANZA})
    result = enable(apt_dir)
    assert result.returncode != 0 and "no package source" in result.stderr
    assert not list((apt_dir / "sources.list.d").glob("helper-deb-src.*"))
