<#
.SYNOPSIS
Installs helper as the Windows service quorvantixHelperService.

.DESCRIPTION
Copies helper.exe from this folder to "<Program Files>\Quorvantix Helper",
lets only Administrators and SYSTEM write to that folder, and creates the
service: its own process, run as LocalSystem, started on demand, with no
recovery actions. Nothing is started unless -Start is given.

Run it from an elevated PowerShell prompt in the unpacked folder:
    powershell -ExecutionPolicy Bypass -File .\install.ps1 -Start

.PARAMETER Start
Starts the service once it is installed.
#>
#Requires -RunAsAdministrator
[CmdletBinding()]
param(
    [switch] $Start
)

Set-StrictMode -Version 3
$ErrorActionPreference = 'Stop'

$ServiceName = 'quorvantixHelperService'
$DisplayName = 'Quorvantix Helper'
$Description = 'Runs the one allowed program for local clients, over HTTP on 127.0.0.1:47890.'
$InstallDirectory = Join-Path $env:ProgramFiles 'Quorvantix Helper'
$Executable = Join-Path $InstallDirectory 'helper.exe'
# The image path is quoted: it has spaces, and unquoted the manager would try
# "C:\Program.exe" and "C:\Program Files\Quorvantix.exe" first.
$ImagePath = '"' + $Executable + '"'
$Source = Join-Path $PSScriptRoot 'helper.exe'

# One argument as the C run time and CommandLineToArgvW read it back: quoted
# when it is empty or has white space or quotes; backslashes before a quote
# and at the end are doubled, quotes are escaped with a backslash.
function ConvertTo-CommandLineArgument([string] $Text) {
    if ($Text -ne '' -and $Text -notmatch '[\s"]') {
        return $Text
    }
    $escaped = ($Text -replace '(\\*)"', '$1$1\"') -replace '(\\+)$', '$1$1'
    return '"' + $escaped + '"'
}

# Runs a program of the system directory with exactly these arguments, the
# same in every PowerShell version; fails unless it exits with status 0.
function Invoke-Tool {
    param(
        [Parameter(Mandatory = $true)] [string] $Program,
        [Parameter(Mandatory = $true)] [AllowEmptyString()] [string[]] $Arguments,
        [switch] $AnyExitCode
    )
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = Join-Path ([Environment]::SystemDirectory) $Program
    $info.Arguments = ($Arguments | ForEach-Object { ConvertTo-CommandLineArgument $_ }) -join ' '
    $info.UseShellExecute = $false
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $process = [System.Diagnostics.Process]::Start($info)
    $errorText = $process.StandardError.ReadToEndAsync()
    $output = $process.StandardOutput.ReadToEnd()
    $process.WaitForExit()
    if (-not $AnyExitCode -and $process.ExitCode -ne 0) {
        throw "$Program $($info.Arguments) failed with exit status $($process.ExitCode): $output $($errorText.Result)"
    }
}

if (Get-Service -Name $ServiceName -ErrorAction SilentlyContinue) {
    throw "The service $ServiceName exists already; run uninstall.ps1 first."
}
if (Test-Path -LiteralPath $InstallDirectory) {
    throw "$InstallDirectory exists already; run uninstall.ps1 first."
}
if (-not (Test-Path -LiteralPath $Source -PathType Leaf)) {
    throw "helper.exe is not next to install.ps1 ($Source)."
}

$created = $false
try {
    New-Item -ItemType Directory -Path $InstallDirectory | Out-Null
    # Whoever can replace helper.exe runs code as LocalSystem, so only
    # Administrators (S-1-5-32-544) and SYSTEM (S-1-5-18) may write here;
    # Users (S-1-5-32-545) may read and run. Inherited entries are removed.
    # SIDs rather than names, which differ from one display language to another.
    Invoke-Tool 'icacls.exe' @($InstallDirectory, '/inheritance:r', '/grant:r', '*S-1-5-32-544:(OI)(CI)F', '*S-1-5-18:(OI)(CI)F', '*S-1-5-32-545:(OI)(CI)RX')
    Copy-Item -LiteralPath $Source -Destination $Executable

    # No recovery actions are set: Stop ends the service's process without a
    # stop report, and a restart by the manager would undo the stop.
    Invoke-Tool 'sc.exe' @('create', $ServiceName, 'binPath=', $ImagePath, 'start=', 'demand', 'DisplayName=', $DisplayName)
    $created = $true
    Invoke-Tool 'sc.exe' @('description', $ServiceName, $Description)
}
catch {
    # Leave nothing half installed.
    if ($created) { Invoke-Tool 'sc.exe' @('delete', $ServiceName) -AnyExitCode }
    Remove-Item -LiteralPath $InstallDirectory -Recurse -Force -ErrorAction SilentlyContinue
    throw
}
Write-Host "Installed $ServiceName ($ImagePath), started on demand."

if ($Start) {
    Invoke-Tool 'sc.exe' @('start', $ServiceName)
    Write-Host "Started $ServiceName, which serves http://127.0.0.1:47890/"
}
