@echo off
rem Echoes its first argument, as the interpreter hands it over, to
rem standard error, then a closing line.
1>&2 echo(%1
1>&2 echo(end of arguments
