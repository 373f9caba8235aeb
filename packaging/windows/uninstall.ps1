<#
.SYNOPSIS
Removes the Windows service quorvantixHelperService that install.ps1 made.

.DESCRIPTION
Stops the service (which ends the program it started), deletes it, and
removes "<Program Files>\Quorvantix Helper". What is already gone is
skipped, so it also cleans up after an installation that stopped halfway.

Run it from an elevated PowerShell prompt:
    powershell -ExecutionPolicy Bypass -File .\uninstall.ps1
#>
#Requires -RunAsAdministrator
[CmdletBinding()]
param()

Set-StrictMode -Version 3
$ErrorActionPreference = 'Stop'

$ServiceName = 'quorvantixHelperService'
$InstallDirectory = Join-Path $env:ProgramFiles 'Quorvantix Helper'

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

$service = Get-Service -Name $ServiceName -ErrorAction SilentlyContinue
if ($service) {
    if ($service.Status -ne 'Stopped') {
        # Stop ends the child, then the service's process, which reports no
        # stop of its own: sc.exe may answer with an error while the service
        # is in fact stopping. What counts is that it stops.
        Invoke-Tool 'sc.exe' @('stop', $ServiceName) -AnyExitCode
        $service.WaitForStatus('Stopped', [TimeSpan]::FromSeconds(60))
    }
    Invoke-Tool 'sc.exe' @('delete', $ServiceName)
    Write-Host "Deleted the service $ServiceName."
}

if (Test-Path -LiteralPath $InstallDirectory) {
    # The ended process may hold helper.exe for a moment longer.
    for ($attempt = 1; ; $attempt++) {
        try {
            Remove-Item -LiteralPath $InstallDirectory -Recurse -Force
            break
        }
        catch {
            if ($attempt -ge 10) { throw }
            Start-Sleep -Seconds 1
        }
    }
    Write-Host "Removed $InstallDirectory."
}
