#!/usr/bin/env bash
# Checks the packages made by packaging/build_packages.sh: lintian finds no error and no
# warning; each package holds exactly the files it should, with their modes; the control
# fields and the maintainer scripts are as meant (and parse with sh -n); the desktop entry
# and the systemd unit are valid; the programs run from the unpacked tree and carry no test
# hooks; as root, both install and purge cleanly in a throwaway root.
# usage: packaging/check_packages.sh [FOLDER]      (default build/package/packages)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/package/packages}
version=$(sed -n '1s/^torvik (\([^)]*\)).*/\1/p' packaging/deb/changelog)
client=$dir/torvik-lan_${version}_amd64.deb
server=$dir/torvik-server_${version}_amd64.deb
for deb in "$client" "$server"; do
  [[ -f "$deb" ]] || { echo "check_packages: no $deb (run packaging/build_packages.sh)"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "check_packages: $*" >&2
  failures=$((failures + 1))
}

# --- lintian: informational tags are shown, errors and warnings fail ---
lintian --fail-on error,warning --info --display-level '>=info' "$client" "$server" ||
  fail "lintian reports errors or warnings (above)"

# --- contents: exactly these files (folders aside), owned by root, with these modes ---
contents() {
  dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $1, $2, $6 }' | sort -k3
}
expect_contents() {
  local deb=$1 want=$2
  local got
  got=$(contents "$deb")
  if [[ "$got" != "$want" ]]; then
    fail "$(basename "$deb"): contents differ (- wanted, + found):"
    diff <(echo "$want") <(echo "$got") | sed -n 's/^[<>]/  &/p' >&2 || true
  fi
}
file_entry() { echo "$1 root/root $2"; }

client_files=(
  "$(file_entry -rwxr-xr-x /usr/bin/torvik)"
  "$(file_entry -rw-r--r-- /usr/share/applications/torvik-lan.desktop)"
  "$(file_entry -rw-r--r-- /usr/share/doc/torvik-lan/changelog.Debian.gz)"
  "$(file_entry -rw-r--r-- /usr/share/doc/torvik-lan/copyright)"
  "$(file_entry -rw-r--r-- /usr/share/icons/hicolor/scalable/apps/torvik-lan.svg)"
  "$(file_entry -rw-r--r-- /usr/share/lintian/overrides/torvik-lan)"
  "$(file_entry -rw-r--r-- /usr/share/man/man1/torvik.1.gz)"
)
for size in 16 24 32 48 64 128 256; do
  client_files+=("$(file_entry -rw-r--r-- "/usr/share/icons/hicolor/${size}x${size}/apps/torvik-lan.png")")
done
# The adapter helper: its capability is granted by the post-install step, not in the archive.
client_files+=("$(file_entry -rwxr-xr-x /usr/lib/torvik-lan/torvik-adapter-helper)")
expect_contents "$client" "$(printf '%s\n' "${client_files[@]}" | sort -k3)"

server_files=(
  "$(file_entry -rw-r--r-- /etc/default/torvik-server)"
  "$(file_entry -rw-r--r-- /etc/torvik-server/config.json)"
  "$(file_entry -rw-r--r-- /lib/systemd/system/torvik-server.service)"
  "$(file_entry -rwxr-xr-x /usr/bin/torvik-relay)"
  "$(file_entry -rwxr-xr-x /usr/bin/torvik-server)"
  "$(file_entry -rw-r--r-- /usr/share/doc/torvik-server/changelog.Debian.gz)"
  "$(file_entry -rw-r--r-- /usr/share/doc/torvik-server/copyright)"
  "$(file_entry -rw-r--r-- /usr/share/lintian/overrides/torvik-server)"
  "$(file_entry -rw-r--r-- /usr/share/man/man1/torvik-relay.1.gz)"
  "$(file_entry -rw-r--r-- /usr/share/man/man1/torvik-server.1.gz)"
)
expect_contents "$server" "$(printf '%s\n' "${server_files[@]}" | sort -k3)"

# --- control fields ---
field() { dpkg-deb --field "$1" "$2"; }
expect_field() {
  local deb=$1 name=$2 pattern=$3 value
  value=$(field "$deb" "$name")
  [[ "$value" =~ $pattern ]] || fail "$(basename "$deb"): $name is '$value', wanted /$pattern/"
}
expect_field "$client" Package '^torvik-lan$'
expect_field "$client" Version "^${version//./\\.}$"
expect_field "$client" Architecture '^amd64$'
expect_field "$client" Depends '(^|, )libcap2-bin(,|$)'
expect_field "$client" Depends '(^|, )libc6 \(>= ' # from dpkg-shlibdeps
expect_field "$client" Depends '(^|, )libwebkit2gtk-4.1-0( |,|$)'
expect_field "$client" Depends '(^|, )libsecret-1-0( |,|$)'
expect_field "$client" Depends '(^|, )libayatana-appindicator3-1( |,|$)'
expect_field "$client" Recommends '(^|, )gnome-keyring(,|$)'
expect_field "$client" Recommends '(^|, )pkexec(,|$)'
expect_field "$server" Package '^torvik-server$'
expect_field "$server" Version "^${version//./\\.}$"
expect_field "$server" Depends '(^|, )adduser(,|$)'
expect_field "$server" Depends '(^|, )libsqlite3-0( |,|$)'
expect_field "$server" Depends '(^|, )libpq5( |,|$)'
expect_field "$server" Depends '(^|, )libsodium23( |,|$)'

# --- maintainer scripts: the right ones, executable, valid sh, doing what they should ---
for deb in "$client" "$server"; do
  name=$(field "$deb" Package)
  mkdir -p "$work/control/$name"
  dpkg-deb --control "$deb" "$work/control/$name"
done
control=$work/control
[[ "$(ls "$control/torvik-lan" | sort | tr '\n' ' ')" == "control md5sums postinst " ]] ||
  fail "torvik-lan control files: $(ls "$control/torvik-lan" | tr '\n' ' ')"
[[ "$(ls "$control/torvik-server" | sort | tr '\n' ' ')" == \
   "conffiles control md5sums postinst postrm prerm " ]] ||
  fail "torvik-server control files: $(ls "$control/torvik-server" | tr '\n' ' ')"
for script in "$control"/*/post* "$control"/*/pre*; do
  [[ -x "$script" ]] || fail "$script is not executable"
  sh -n "$script" || fail "$script: sh -n fails"
done
grep -q '^	if ! setcap cap_net_admin+ep "\$helper"; then$' "$control/torvik-lan/postinst" ||
  fail "torvik-lan postinst does not grant the helper CAP_NET_ADMIN"
grep -q '^helper=/usr/lib/torvik-lan/torvik-adapter-helper$' "$control/torvik-lan/postinst" ||
  fail "torvik-lan postinst names another helper"
grep -q 'adduser --system --group --home /var/lib/torvik-server' "$control/torvik-server/postinst" ||
  fail "torvik-server postinst does not make its system user"
[[ "$(cat "$control/torvik-server/conffiles")" == \
   "$(printf '/etc/default/torvik-server\n/etc/torvik-server/config.json')" ]] ||
  fail "torvik-server conffiles: $(cat "$control/torvik-server/conffiles")"

# --- the unpacked trees: desktop entry, unit, programs ---
dpkg-deb --extract "$client" "$work/root"
dpkg-deb --extract "$server" "$work/root"
root=$work/root
desktop-file-validate "$root/usr/share/applications/torvik-lan.desktop" ||
  fail "torvik-lan.desktop does not validate"
for key in 'Name=torvik.lan' 'Exec=torvik %u' 'Icon=torvik-lan' 'MimeType=x-scheme-handler/torvik;' \
  'Categories=Network;Game;' 'StartupWMClass=torvik-lan'; do
  grep -qxF "$key" "$root/usr/share/applications/torvik-lan.desktop" ||
    fail "torvik-lan.desktop lacks $key"
done
for size in 16 24 32 48 64 128 256; do
  file "$root/usr/share/icons/hicolor/${size}x${size}/apps/torvik-lan.png" |
    grep -q "PNG image data, $size x $size," || fail "the ${size}x${size} icon is not $size pixels"
done
unit=$root/lib/systemd/system/torvik-server.service
for setting in 'User=torvik-server' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes' \
  'PrivateTmp=yes' 'StateDirectory=torvik-server' 'CapabilityBoundingSet='; do
  grep -qxF "$setting" "$unit" || fail "torvik-server.service lacks $setting"
done
if command -v systemd-analyze >/dev/null; then
  # Verified as it would run: against the unpacked program and manual page.
  sed "s|/usr/bin/torvik-server|$root/usr/bin/torvik-server|" "$unit" >"$work/torvik-server.service"
  MANPATH=$root/usr/share/man systemd-analyze verify "$work/torvik-server.service" ||
    fail "torvik-server.service: systemd-analyze verify"
fi
for program in torvik torvik-server torvik-relay; do
  if LC_ALL=C ldd "$root/usr/bin/$program" | grep -q 'not found'; then
    fail "$program needs a library that is not installed: $(ldd "$root/usr/bin/$program" | grep 'not found')"
  fi
  # A release build honours no test-only variable.
  if grep -qa TORVIK_TEST_UPDATE_BIN "$root/usr/bin/$program"; then
    fail "$program was built with the test hooks"
  fi
  file "$root/usr/bin/$program" | grep -q ', stripped$' || fail "$program is not stripped"
done
"$root/usr/bin/torvik-server" --help | grep -q -- '--releases-dir DIR' ||
  fail "torvik-server --help does not run"
"$root/usr/bin/torvik-relay" --help >/dev/null || fail "torvik-relay --help does not run"

# --- installable: apt resolves the dependencies here; as root, a real install and purge in
# a throwaway root (packaging/install_test.sh) ---
if ((EUID == 0)); then
  apt-get install --simulate --no-install-recommends "$(realpath "$client")" \
    "$(realpath "$server")" >"$work/apt" 2>&1 || { cat "$work/apt" >&2; fail "apt cannot install them"; }
  status=0
  unshare --mount --propagation private sh packaging/install_test.sh "$client" "$server" ||
    status=$?
  if ((status == 77)); then
    echo "check_packages: no overlay over / here: the install test is left out"
  elif ((status != 0)); then
    fail "the install test failed"
  fi
else
  echo "check_packages: not root: the install test is left out"
fi

if ((failures)); then
  echo "check_packages: $failures check(s) failed" >&2
  exit 1
fi
echo "check_packages: $(basename "$client") and $(basename "$server") are lintian-clean and complete"
