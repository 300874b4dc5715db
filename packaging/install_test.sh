#!/bin/sh
# Installs both packages for real into a throwaway root and purges them again: an overlay
# over this system's / in a mount namespace of its own, so that nothing reaches the system
# itself. Root only; packaging/check_packages.sh runs it as
#   unshare --mount --propagation private packaging/install_test.sh CLIENT.deb SERVER.deb
# Checks what the maintainer scripts and dpkg's triggers do: the service's system user and
# enabled unit, the adapter helper's capability, the torvik:// handler in the desktop
# database, the icon cache; and that a purge leaves no file of either package behind.
set -eu
client=$1
server=$2

area=$(mktemp -d)
trap 'umount -R "$area" 2>/dev/null; rmdir "$area"' EXIT
# Where the system allows no overlay over / (some containers), there is no throwaway root:
# exit 77, which check_packages.sh reports as left out.
mount -t tmpfs tmpfs "$area" || exit 77
mkdir "$area/upper" "$area/work" "$area/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$area/upper,workdir=$area/work" "$area/root" ||
	exit 77
root=$area/root
mount --bind /proc "$root/proc"
mount --bind /dev "$root/dev"
cp "$client" "$root/tmp/client.deb"
cp "$server" "$root/tmp/server.deb"
in_root() { chroot "$root" "$@"; }
failures=0
fail() {
	echo "install_test: $*" >&2
	failures=$((failures + 1))
}

helper=/usr/lib/torvik-lan/torvik-adapter-helper

in_root dpkg -i /tmp/client.deb /tmp/server.deb >"$area/install.log" 2>&1 || {
	cat "$area/install.log" >&2
	fail "dpkg -i failed"
}

in_root getent passwd torvik-server | grep -q ':/var/lib/torvik-server:/usr/sbin/nologin$' ||
	fail "no system user torvik-server"
[ "$(readlink "$root/etc/systemd/system/multi-user.target.wants/torvik-server.service")" = \
	/lib/systemd/system/torvik-server.service ] || fail "torvik-server.service is not enabled"
in_root getcap "$helper" | grep -q 'cap_net_admin=ep' || fail "the adapter helper lacks CAP_NET_ADMIN"
grep -q '^x-scheme-handler/torvik=torvik-lan.desktop;$' "$root/usr/share/applications/mimeinfo.cache" ||
	fail "torvik:// is not handled by torvik-lan.desktop"
[ "$root/usr/share/icons/hicolor/icon-theme.cache" -nt "$root/tmp/client.deb" ] ||
	fail "the icon cache was not brought up to date"
in_root torvik-server --help | grep -q -- '--releases-dir' || fail "torvik-server does not run"

in_root dpkg --purge torvik-lan torvik-server >"$area/purge.log" 2>&1 || {
	cat "$area/purge.log" >&2
	fail "dpkg --purge failed"
}
rm -f "$root$helper"
for path in /usr/bin/torvik /usr/bin/torvik-server /usr/bin/torvik-relay /etc/torvik-server \
	/etc/default/torvik-server /lib/systemd/system/torvik-server.service \
	/etc/systemd/system/multi-user.target.wants/torvik-server.service \
	/usr/share/applications/torvik-lan.desktop /usr/share/doc/torvik-lan /usr/share/doc/torvik-server; do
	[ -e "$root$path" ] && fail "$path is left after the purge"
done
grep -qs torvik "$root/usr/share/applications/mimeinfo.cache" && fail "the desktop database still names torvik"

if [ "$failures" -ne 0 ]; then
	echo "install_test: $failures check(s) failed" >&2
	exit 1
fi
echo "install_test: both packages install, set up, and purge cleanly"
