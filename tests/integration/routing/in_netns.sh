#!/usr/bin/env bash
# Runs a command in network and mount namespaces of its own: loopback up, with a national
# address (2.26.8.1, in the national list) and a foreign one (8.8.4.4) on it, and a hosts file
# that knows the national site's name. The system's resolver there is how a site reached
# directly is dialled by name; the tunnel's names come from the test servers' secure DNS.
set -euo pipefail
if [ "${VELKORA_ROUTING_NETNS:-}" != 1 ]; then
  exec unshare -n -m env VELKORA_ROUTING_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
# Outgoing connections take local ports above the fixed ones the tests listen on.
sysctl -qw net.ipv4.ip_local_port_range="49152 60999"
ip addr add 2.26.8.1/32 dev lo
ip addr add 8.8.4.4/32 dev lo
mount --make-rprivate /
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
{ cat /etc/hosts; echo "2.26.8.1 national-site.velkora"; } > "$hosts"
mount --bind "$hosts" /etc/hosts
"$@"
