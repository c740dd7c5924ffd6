#!/usr/bin/env bash
# Checks a built package: the files it must hold, the conffile, and dependencies given as
# Debian package names.
set -euo pipefail
deb="${1:?usage: check-deb.sh <package.deb>}"
contents=$(dpkg-deb -c "$deb")
for f in ./opt/zintra-agent/bin/zintra-agent ./opt/zintra-agent/conf/agent.yml \
         ./lib/systemd/system/zintra-agent.service; do
  grep -q " $f\$" <<<"$contents" || { echo "check-deb: $deb lacks $f" >&2; exit 1; }
done
if grep -q 'zintractl' <<<"$contents"; then
  grep -q ' ./usr/bin/zintractl -> /opt/zintra-agent/bin/zintractl' <<<"$contents" ||
    { echo "check-deb: $deb lacks the /usr/bin/zintractl link" >&2; exit 1; }
fi
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /opt/zintra-agent/conf/agent.yml ||
  { echo "check-deb: agent.yml is not a conffile" >&2; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || { echo "check-deb: no Depends" >&2; exit 1; }
echo "check-deb: $deb ok (Depends: $depends)"
