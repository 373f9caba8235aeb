# Sourced by the scripts that build their own nghttp2 (the fuzzing and the
# Windows builds): both build it from Debian's source package.

# Unpacks Debian's nghttp2 source package into "$1/source".
unpack_nghttp2_source() {
  local work=$1
  mkdir -p "$work/download"
  (cd "$work/download" && apt-get source --download-only -o APT::Sandbox::User=root nghttp2 >/dev/null)
  local dsc
  dsc=$(ls "$work/download"/nghttp2_*.dsc | head -n 1)
  dpkg-source --no-check -x "$dsc" "$work/source" >/dev/null
  rm -rf "$work/download"
}
