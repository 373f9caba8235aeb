#!/bin/sh
# A script child for the end-to-end tests: it records its arguments and open
# descriptors, writes one line to standard error, and sleeps until killed.
if [ -n "$HELPER_TEST_RECORD_DIR" ]; then
  # Written aside and renamed, so a reader never sees half a record.
  {
    printf 'argc=%s\n' "$#"
    for a in "$@"; do printf 'arg=%s\n' "$a"; done
    ls /proc/$$/fd | tr '\n' ' '
    printf '\n'
  } > "$HELPER_TEST_RECORD_DIR/.script.$$.partial"
  mv "$HELPER_TEST_RECORD_DIR/.script.$$.partial" "$HELPER_TEST_RECORD_DIR/script.$$.txt"
fi
echo "script child running: $1" >&2
exec sleep 1000000
