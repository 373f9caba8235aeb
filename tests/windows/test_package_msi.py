"""The Windows Installer package (scripts/package-windows.sh, built by wixl
from packaging/windows/helper.wxs).

Its tables are read with msitools for what Wine cannot show: the start type
and account Windows will read, no recovery actions, no permissions of the
package's own (wixl drops the attributes it does not know without a word).
Then Wine's msiexec installs it, upgrades it to a second build with a higher
version and removes it, under Wine's service control manager, each step
judged by what an administrator would see: the service, its process, its
answer on 127.0.0.1:47890, its files and the products registered. A
command line that names the folder's property leaves it in Program Files.

The second build is the service the build makes for the other Windows tests,
which allows the child probe: the same sources as helper.exe, another
allowed program, so /ping tells the two apart.

In a new prefix two service managers run for a while, and msiexec then
fails (docs/windows.md); the session fixture waits until one is left.
"""
import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path, PureWindowsPath

import pytest

from conftest import BUILD_DIR, PROGRAMS_DIR, SERVICE_NAME, SOURCE_DIR, ServiceControl, port_open, \
    wait_until, windows_path
from test_package import Script, config, linux_path, ping, service_exists

PRODUCT_NAME = "Quorvantix Helper"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
UPGRADE_CODES_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Installer\UpgradeCodes"
SECOND_SERVICE = "helper-windows-test-service"  # tests/windows/CMakeLists.txt
ERROR_INSTALL_FAILURE = 1603  # what msiexec ends with when a launch condition refuses
PACKAGING_TIMEOUT = 300

# ServiceControl events (msidbServiceControlEvent*).
START_ON_INSTALL, STOP_ON_INSTALL, STOP_ON_UNINSTALL, DELETE_ON_UNINSTALL = 0x1, 0x2, 0x20, 0x80
COMPONENT_64_BIT = 0x100  # msidbComponentAttributes64bit


@dataclass
class Msi:
    path: Path
    digest: str
    version: str
    files: dict  # name: bytes, as msiextract unpacks them


def read_table(msi, table):
    """The rows of a table as dicts; [] when the package has no such table."""
    if table not in subprocess.run(["msiinfo", "tables", str(msi)], capture_output=True, text=True,
                                   check=True).stdout.split():
        return []
    lines = subprocess.run(["msiinfo", "export", str(msi), table], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    columns = lines[0].split("\t")  # then the column types and the table's keys
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


def properties(path):
    return {row["Property"]: row["Value"] for row in read_table(path, "Property")}


def make_msi(build_dir, unpack_dir, msi_version=None):
    env = dict(os.environ, HELPER_SKIP_BUILD="1", HELPER_WINDOWS_BUILD_DIR=str(build_dir))
    if msi_version:
        env["HELPER_MSI_VERSION"] = msi_version
    made = subprocess.run(["bash", str(SOURCE_DIR / "scripts" / "package-windows.sh")], env=env,
                          capture_output=True, text=True, timeout=PACKAGING_TIMEOUT)
    assert made.returncode == 0, made.stderr
    path = Path(made.stdout.split()[-1])
    assert path.suffix == ".msi", made.stdout
    digest = allowed_digest(build_dir / "helper_allowed_digest.cpp")
    unpack_dir.mkdir()
    subprocess.run(["msiextract", "-C", str(unpack_dir), str(path)], capture_output=True, check=True)
    files = {str(f.relative_to(unpack_dir)): f.read_bytes() for f in unpack_dir.rglob("*") if f.is_file()}
    return Msi(path, digest, properties(path)["ProductVersion"], files)


def allowed_digest(source):
    text = source.read_text()
    start = text.index('AllowedProgramDigest = "') + len('AllowedProgramDigest = "')
    return text[start:start + 64]


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """first: the build's helper.exe; second: another service of the build
    with a higher version; same_version: that one with the first's version."""
    root = tmp_path_factory.mktemp("msi")
    first = make_msi(BUILD_DIR, root / "first")
    # The second build, laid out as package-windows.sh reads a build.
    second_build = root / "second-build"
    second_build.mkdir()
    shutil.copy(PROGRAMS_DIR / f"{SECOND_SERVICE}.exe", second_build / "helper.exe")
    shutil.copy(PROGRAMS_DIR / f"{SECOND_SERVICE}_allowed_digest.cpp", second_build / "helper_allowed_digest.cpp")
    shutil.copy(BUILD_DIR / "CMakeCache.txt", second_build / "CMakeCache.txt")
    major, minor, build = map(int, first.version.split("."))
    second = make_msi(second_build, root / "second", f"{major}.{minor}.{build + 1}")
    same_version = make_msi(second_build, root / "same", first.version)
    assert first.digest != second.digest
    return {"first": first, "second": second, "same_version": same_version}


@pytest.fixture(scope="module")
def install_script():
    return Script((SOURCE_DIR / "packaging" / "windows" / "install.ps1").read_text())


def test_msi_is_named_and_versioned_for_its_allowed_program(packages):
    first, second = packages["first"], packages["second"]
    assert first.path.name == f"helper-{first.version}+sha256.{first.digest[:12]}-x64.msi"
    assert first.digest in properties(first.path)["ARPCOMMENTS"]
    assert list(first.files) == ["Quorvantix Helper/helper.exe"]
    assert first.files["Quorvantix Helper/helper.exe"][:2] == b"MZ"
    # One upgrade code for every build, a product code of its own for each.
    one, two = properties(first.path), properties(second.path)
    assert one["UpgradeCode"] == two["UpgradeCode"] and one["ProductCode"] != two["ProductCode"]
    summary = subprocess.run(["msiinfo", "suminfo", str(first.path)], capture_output=True, text=True,
                             check=True).stdout
    assert "Template: x64;1033" in summary.splitlines()


def test_version_must_be_three_fields_windows_installer_compares(tmp_path):
    for bad in ("1.0", "1.0.0.1", "256.0.0", "1.256.0", "1.0.65536", "1.0.x"):
        made = subprocess.run(["bash", str(SOURCE_DIR / "scripts" / "package-windows.sh")],
                              env=dict(os.environ, HELPER_SKIP_BUILD="1", HELPER_WINDOWS_BUILD_DIR=str(BUILD_DIR),
                                       HELPER_MSI_VERSION=bad),
                              capture_output=True, text=True, timeout=PACKAGING_TIMEOUT)
        assert made.returncode != 0 and "MSI version" in made.stderr, bad


def test_msi_installs_the_service_install_ps1_creates(packages, install_script):
    msi = packages["first"].path
    (service,) = read_table(msi, "ServiceInstall")
    create = next(c for c in install_script.tool_calls() if c.arguments[:1] == ["create"])
    options = dict(zip(create.arguments[2::2], create.arguments[3::2]))
    assert options["start="] == "demand"
    assert (service["Name"], service["DisplayName"], service["Description"]) == (
        SERVICE_NAME, install_script.value("DisplayName"), install_script.value("Description"))
    assert service["ServiceType"] == "16"  # SERVICE_WIN32_OWN_PROCESS
    assert service["StartType"] == "3"  # SERVICE_DEMAND_START, as `start= demand`
    assert service["StartName"] == "LocalSystem" and service["Password"] == ""
    assert service["Arguments"] == ""

    (control,) = read_table(msi, "ServiceControl")
    assert control["Name"] == SERVICE_NAME and control["Component_"] == service["Component_"]
    assert int(control["Event"]) == START_ON_INSTALL | STOP_ON_INSTALL | STOP_ON_UNINSTALL | DELETE_ON_UNINSTALL
    assert control["Wait"] == "1"

    # The service's file is its component's key path, in <Program Files>\Quorvantix Helper.
    (component,) = [c for c in read_table(msi, "Component") if c["Component"] == service["Component_"]]
    (file,) = read_table(msi, "File")
    assert component["KeyPath"] == file["File"] and file["FileName"] == "helper.exe"
    assert int(component["Attributes"]) & COMPONENT_64_BIT
    directories = {d["Directory"]: d for d in read_table(msi, "Directory")}
    folder = directories[component["Directory_"]]
    assert folder["Directory_Parent"] == "ProgramFiles64Folder"
    assert folder["DefaultDir"] == PureWindowsPath(install_script.value("InstallDirectory")).name
    assert properties(packages["first"].path)["ALLUSERS"] == "1"  # per machine

    # No recovery actions, no permissions of its own: the folder inherits
    # those of Program Files.
    for table in ("MsiServiceConfigFailureActions", "MsiServiceConfig", "LockPermissions",
                  "MsiLockPermissionsEx"):
        assert read_table(msi, table) == [], table


# Under Wine's msiexec --------------------------------------------------------

INSTALL_DIRECTORY = r"C:\Program Files\Quorvantix Helper"


def msiexec(wine, *args):
    """msiexec's exit status (Wine keeps its low 8 bits)."""
    return wine.run("msiexec", *args, "/qn").returncode


def products(wine):
    """{product code: DisplayVersion} of every installed Quorvantix Helper."""
    out = wine.run("reg", "query", UNINSTALL_KEY, "/s").stdout
    found, key, values = {}, None, {}
    for line in out.splitlines() + ["HKEY_END"]:
        if line.startswith("HKEY_"):
            if key and values.get("DisplayName") == PRODUCT_NAME:
                found[key.rsplit("\\", 1)[1]] = values.get("DisplayVersion")
            key, values = line, {}
        elif line.strip():
            parts = line.split(None, 2)
            if len(parts) == 3:
                values[parts[0]] = parts[2]
    return found


def packed_guid(guid):
    """A GUID as Windows Installer writes it in registry key names."""
    g = guid.strip("{}").replace("-", "")
    return g[7::-1] + g[11:7:-1] + g[15:11:-1] + "".join(g[i + 1] + g[i] for i in range(16, 32, 2))


def installed_files(wine):
    directory = linux_path(wine, INSTALL_DIRECTORY)
    if not directory.exists():
        return None
    return {str(f.relative_to(directory.parent)).replace("/", "\\"): f.read_bytes()
            for f in directory.rglob("*") if f.is_file()}


def expected_files(msi):
    return {name.replace("/", "\\"): data for name, data in msi.files.items()}


def assert_serves(wine, msi):
    """The service runs from its folder and answers ping with the package's digest."""
    assert wait_until(port_open, timeout=60), "the service did not open 127.0.0.1:47890"
    assert ping() == (200, "text/plain; charset=utf-8", msi.digest.encode())
    state, pid = ServiceControl(wine).query()
    assert state == 4  # SERVICE_RUNNING
    settings = config(wine)
    # Wine's msi writes the image path without quotes; Windows Installer
    # quotes it (docs/windows.md).
    assert settings["path"].strip('"') == INSTALL_DIRECTORY + "\\helper.exe"
    assert (settings["type"], settings["start"], settings["account"]) == ("16", "3", "LocalSystem")
    assert settings["display"] == PRODUCT_NAME
    if not settings["failure_actions"].startswith("error"):  # Wine may not keep them
        assert settings["failure_actions"] == "0"
    assert installed_files(wine) == expected_files(msi)
    return pid


@pytest.fixture
def clean_prefix(wine):
    """No product, service or folder of ours before and after the test."""
    assert products(wine) == {} and not service_exists(wine), "left over from an earlier test"
    installer_cache = sorted((wine.prefix / "drive_c" / "windows" / "Installer").glob("*"))
    yield installer_cache
    for code in products(wine):
        msiexec(wine, "/x", code)
    if service_exists(wine):
        wine.run("sc.exe", "stop", SERVICE_NAME)
        wait_until(lambda: not port_open(), timeout=60)
        wine.run("sc.exe", "delete", SERVICE_NAME)
    shutil.rmtree(linux_path(wine, INSTALL_DIRECTORY), ignore_errors=True)


def test_msiexec_installs_upgrades_and_removes_the_service(wine, packages, clean_prefix):
    first, second = packages["first"], packages["second"]
    # msiexec itself starts the service: no `net start`.
    assert msiexec(wine, "/i", windows_path(first.path)) == 0
    first_pid = assert_serves(wine, first)
    assert list(products(wine).values()) == [first.version]

    # The upgrade stops and removes the first service and installs and starts
    # the second in its place.
    assert msiexec(wine, "/i", windows_path(second.path)) == 0
    second_pid = assert_serves(wine, second)
    assert second_pid != first_pid
    assert products(wine) == {properties(second.path)["ProductCode"]: second.version}

    assert msiexec(wine, "/x", windows_path(second.path)) == 0
    assert wait_until(lambda: not port_open(), timeout=60), "the service still listens"
    assert not service_exists(wine)
    assert installed_files(wine) is None, "the folder is left"
    assert products(wine) == {}
    upgrade_codes = wine.run("reg", "query", UPGRADE_CODES_KEY).stdout
    assert packed_guid(properties(second.path)["UpgradeCode"]) not in upgrade_codes.upper()
    assert sorted((wine.prefix / "drive_c" / "windows" / "Installer").glob("*")) == clean_prefix


@pytest.mark.parametrize("installed, refused", [
    ("second", "first"),  # an earlier version
    ("first", "same_version"),  # another build of the same version
])
def test_msiexec_refuses_the_same_or_an_earlier_version(wine, packages, clean_prefix, installed, refused):
    installed, refused = packages[installed], packages[refused]
    assert msiexec(wine, "/i", windows_path(installed.path)) == 0
    pid = assert_serves(wine, installed)
    assert msiexec(wine, "/i", windows_path(refused.path)) == ERROR_INSTALL_FAILURE & 0xFF
    assert assert_serves(wine, installed) == pid
    assert list(products(wine).values()) == [installed.version]
    assert msiexec(wine, "/x", windows_path(installed.path)) == 0
    assert not service_exists(wine)


def test_command_line_cannot_move_the_service_out_of_program_files(wine, packages, clean_prefix):
    # With a public folder property (all capitals) the same command line
    # installs helper.exe where every user may replace it.
    first = packages["first"]
    elsewhere = r"C:\users\Public\Quorvantix Helper"
    properties_given = [f"{name}={elsewhere}\\" for name in ("InstallFolder", "INSTALLFOLDER", "INSTALLDIR")]
    assert msiexec(wine, "/i", windows_path(first.path), *properties_given) == 0
    assert_serves(wine, first)
    assert not linux_path(wine, elsewhere).exists()
    assert msiexec(wine, "/x", windows_path(first.path)) == 0
    assert installed_files(wine) is None
