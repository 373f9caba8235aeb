#!/bin/sh
# A script child for the end-to-end tests: it records its arguments and open
# descriptors, writes one line to standard error, and sleeps until killed
# (with the argument "report-after-go", it first reports what it runs from).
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
if [ "$1" = "report-after-go" ]; then
  # Waits until the file "go" appears in the record directory, then reports
  # the digest of the text its interpreter reads it from ($0, /dev/fd/N).
  while [ ! -e "$HELPER_TEST_RECORD_DIR/go" ]; do sleep 0.05; done
  echo "running text: $(sha256sum < "$0" | cut -c1-64)" >&2
fi
exec sleep 1000000
