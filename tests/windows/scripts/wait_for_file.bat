@echo off
rem Runs until a file named "stop-waiting" appears next to it, checking
rem about once a second, then ends; says so on standard error.
echo waiting 1>&2
:wait
if exist "%~dp0stop-waiting" goto done
ping -n 2 127.0.0.1 >nul
goto wait
:done
echo done 1>&2
