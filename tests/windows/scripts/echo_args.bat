@echo off
rem Echoes its first argument, as the interpreter hands it over, between
rem brackets to standard error, then a closing line.
echo [%1] 1>&2
echo end of arguments 1>&2
