#!/usr/bin/env bash
# Checks the Debian package on this machine, as root:
#   scripts/package-check.sh path/to/ferrand-pellworth_<version>_<arch>.deb
# lintian reports no error and no warning; apt-get installs it with its dependencies;
# systemd-analyze accepts its units; the installed agent, run as the
# package's user on a temporary data directory (no systemd needs to run),
# answers /healthz, and a setting saved through its console is the one it
# uses and shows after a restart; its apt update command upgrades the package from an apt
# source, keeping the edited settings file and the data;
# a purge removes the user and every file of the package but leaves the
# data directory. The package is purged again at the end, also on failure.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

DEB="$(realpath "${1:?usage: scripts/package-check.sh PACKAGE.deb}")"
NAME=ferrand-pellworth
USER_NAME=ferrand-pellworth
DATA=/var/lib/tovik-agent
DEFAULTS=/etc/default/$NAME
export DEBIAN_FRONTEND=noninteractive

fail() { echo "package check: $*" >&2; exit 1; }
T0=$(date +%s)
step() { echo "--- $* (at $(( $(date +%s) - T0 )) s)"; }

[ "$(id -u)" = 0 ] || fail "runs as root (it installs and purges the package)"
[ -f "$DEB" ] || fail "no package at $DEB"
if dpkg-query -W -f='${Status}' "$NAME" 2>/dev/null | grep "ok installed" >/dev/null; then
  fail "$NAME is already installed here; the check would remove it"
fi
DATA_EXISTED=0
[ -e "$DATA" ] && DATA_EXISTED=1

WORK="$(mktemp -d)"
AGENT_PID=""
REQUEST_PID=""
cleanup() {
  local rc=$?
  [ -z "$REQUEST_PID" ] || kill "$REQUEST_PID" 2>/dev/null || true
  if [ -n "$AGENT_PID" ] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill -KILL "$AGENT_PID" 2>/dev/null || true
    wait "$AGENT_PID" 2>/dev/null || true
  fi
  if dpkg-query -W -f='${Status}' "$NAME" 2>/dev/null | grep "installed\|config-files" >/dev/null; then
    apt-get purge -y -qq "$NAME" >/dev/null 2>&1 || true
  fi
  [ "$DATA_EXISTED" = 1 ] || rm -rf "$DATA"
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT

# Waits until a command succeeds, at most $1 seconds.
wait_for() {
  local limit="$1"; shift
  local deadline=$(( $(date +%s) + limit ))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

step "lintian"
lintian --fail-on error,warning "$DEB"

step "install"
apt-get install -y -qq "$DEB" >"$WORK/install.log" 2>&1 || { cat "$WORK/install.log" >&2; fail "apt-get install failed"; }
dpkg -L "$NAME" | sort >"$WORK/files"
getent passwd "$USER_NAME" >/dev/null || fail "the package did not create the user $USER_NAME"
for f in /usr/bin/$NAME /usr/lib/$NAME/libonnxruntime.so.1 /usr/lib/$NAME/apt-update \
         /usr/lib/systemd/system/$NAME.service /usr/share/man/man8/$NAME.8.gz "$DEFAULTS"; do
  grep -qx "$f" "$WORK/files" || fail "the package does not install $f"
done
# Not grep -q: under pipefail its early exit would fail readelf's write.
readelf -d /usr/bin/$NAME | grep 'RUNPATH.*\$ORIGIN/../lib/ferrand-pellworth' >/dev/null || fail "the agent has no run path to its private library directory"
grep -qx "$DEFAULTS" /var/lib/dpkg/info/$NAME.conffiles || fail "$DEFAULTS is not a conffile"

step "systemd-analyze verify"
(cd /usr/lib/systemd/system && systemd-analyze verify $NAME.service $NAME-update.service $NAME-update.path)

step "agent as $USER_NAME answers /healthz"
RUN_DATA="$WORK/data"
install -d -o "$USER_NAME" -g "$USER_NAME" -m 0750 "$RUN_DATA"
chmod 0755 "$WORK"
# Tiny generated models, so that the agent opens the runtime library: the
# one beside it, through its run path.
/usr/bin/python3 "$ROOT/src/testing/make_models.py" "$WORK/models" >/dev/null
chmod -R a+rX "$WORK/models"
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
# An operator's own value in the settings file, which a value saved through
# the console must win over at the next start.
echo "PELLWORTH_FRAME_WIDTH_METERS=11" >>"$DEFAULTS"
# The service's environment: the settings file, then what keeps the run on
# this machine (no platform, no telemetry, pings to the loopback). setpriv
# runs the agent itself in this process, so the signal below reaches it.
start_agent() {
  (
    set -a
    # shellcheck disable=SC1090
    . "$DEFAULTS"
    exec setpriv --reuid="$USER_NAME" --regid="$USER_NAME" --init-groups -- env \
      HOME="$RUN_DATA" PELLWORTH_DATA_DIR="$RUN_DATA" PELLWORTH_MODELS_DIR="$WORK/models" \
      PELLWORTH_HTTP_LISTEN="127.0.0.1:$PORT" \
      PELLWORTH_CINDRAL_BASE_URL=http://127.0.0.1:9 PELLWORTH_TELEMETRY_ENABLED=false \
      PELLWORTH_PING_TARGETS=127.0.0.1 PELLWORTH_SPEEDTEST_SERVER_LIST_URL=http://127.0.0.1:9/servers.json \
      /usr/bin/$NAME
  ) >>"$WORK/agent.log" 2>&1 &
  AGENT_PID=$!
  if ! wait_for 90 curl -fsS "http://127.0.0.1:$PORT/healthz"; then
    tail -n 40 "$WORK/agent.log" >&2
    fail "the installed agent did not answer /healthz within 90 s"
  fi
}
stop_agent() {
  kill -TERM "$AGENT_PID"
  if ! wait_for 60 bash -c "! kill -0 $AGENT_PID"; then
    tail -n 40 "$WORK/agent.log" >&2
    fail "the agent did not stop within 60 s of SIGTERM"
  fi
  wait "$AGENT_PID" || fail "the agent exited with status $? on SIGTERM"
  AGENT_PID=""
}
# The value and source the settings view shows for a setting: "value source".
shown() {
  curl -fsS "http://127.0.0.1:$PORT/api/config" | python3 -c '
import json, sys
for g in json.load(sys.stdin)["groups"]:
    for k in g["keys"]:
        if k["name"] == sys.argv[1]:
            print(k["current"], k["source"])
' "$1"
}
start_agent
if ! wait_for 90 grep -q " /usr/lib/$NAME/libonnxruntime.so.1$" "/proc/$AGENT_PID/maps"; then
  tail -n 40 "$WORK/agent.log" >&2
  fail "the agent did not open /usr/lib/$NAME/libonnxruntime.so.1 within 90 s"
fi
owner="$(stat -c %U "$RUN_DATA")"
[ "$owner" = "$USER_NAME" ] || fail "data directory owned by $owner"
[ -z "$(find "$RUN_DATA" ! -user "$USER_NAME" -print -quit)" ] || fail "the agent wrote files not owned by $USER_NAME"

step "a setting saved through the console is what the next start uses"
[ "$(shown PELLWORTH_FRAME_WIDTH_METERS)" = "11 os_env" ] || fail "the settings view shows $(shown PELLWORTH_FRAME_WIDTH_METERS) before the save"
curl -fsS -o /dev/null -c "$WORK/cookies" "http://127.0.0.1:$PORT/"
token="$(awk '$6 == "csrf" { print $7 }' "$WORK/cookies")"
[ -n "$token" ] || fail "the console set no csrf cookie"
curl -fsS -o /dev/null -X PUT -H "Content-Type: application/json" -H "X-CSRF-Token: $token" -b "csrf=$token" \
  --data '{"updates":{"PELLWORTH_FRAME_WIDTH_METERS":"12.5"}}' "http://127.0.0.1:$PORT/api/config" ||
  fail "the console did not save the setting"
[ "$(stat -c %U "$RUN_DATA/config.env")" = "$USER_NAME" ] || fail "config.env is not owned by $USER_NAME"
stop_agent
start_agent
[ "$(shown PELLWORTH_FRAME_WIDTH_METERS)" = "12.5 file" ] || fail "after a restart the settings view shows $(shown PELLWORTH_FRAME_WIDTH_METERS)"
width="$(curl -fsS "http://127.0.0.1:$PORT/api/status" | python3 -c 'import json, sys; print(json.load(sys.stdin)["frame_width_meters"])')"
[ "$width" = "12.5" ] || fail "after a restart the agent uses a frame width of $width, not the saved 12.5"
stop_agent

step "apt update command refuses what is not a version"
rc=0
runuser -u "$USER_NAME" -- /usr/lib/$NAME/apt-update '1.0 --reinstall' 2>"$WORK/refused" || rc=$?
[ "$rc" = 2 ] || fail "apt-update accepted a bad version (status $rc)"

step "apt update command upgrades the package, keeping settings and data"
if [ "$DATA_EXISTED" = 0 ]; then
  install -d -o "$USER_NAME" -g "$USER_NAME" -m 0750 "$DATA"
  echo kept >"$DATA/marker"
fi
echo "PELLWORTH_LOG_LEVEL=debug" >>"$DEFAULTS"
# The next version: the same tree under a higher version, in a local apt
# repository that only this check's apt configuration lists (the machine's
# own sources and lists stay untouched).
version="$(dpkg-deb -f "$DEB" Version)"
next="$version+check1"
dpkg-deb -R "$DEB" "$WORK/next"
sed -i "s/^Version: .*/Version: $next/" "$WORK/next/DEBIAN/control"
mkdir -p "$WORK/repo" "$WORK/apt/sources.list.d" "$WORK/apt/lists/partial"
dpkg-deb --root-owner-group -Znone --build "$WORK/next" "$WORK/repo/${NAME}_${next}_$(dpkg --print-architecture).deb" >/dev/null
(cd "$WORK/repo" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null >Packages)
echo "deb [trusted=yes] file:$WORK/repo ./" >"$WORK/apt/sources.list"
cat >"$WORK/apt/apt.conf" <<CONF
Dir::Etc::sourcelist "$WORK/apt/sources.list";
Dir::Etc::sourceparts "$WORK/apt/sources.list.d";
Dir::State::Lists "$WORK/apt/lists";
CONF
chmod -R a+rX "$WORK/repo"
# The agent's half, as the agent's user, waits for the root half's answer;
# the root half is what the path unit starts when the request appears.
export FP_APT_UPDATE_REQUEST="$RUN_DATA/apt-update.request"
runuser -u "$USER_NAME" -- env FP_APT_UPDATE_REQUEST="$FP_APT_UPDATE_REQUEST" FP_APT_UPDATE_WAIT_SECONDS=300 \
  /usr/lib/$NAME/apt-update "v$next" >"$WORK/request.log" 2>&1 &
REQUEST_PID=$!
wait_for 60 test -s "$FP_APT_UPDATE_REQUEST" || fail "the apt update command wrote no request"
APT_CONFIG="$WORK/apt/apt.conf" /usr/lib/$NAME/apt-update --apply >"$WORK/apply.log" 2>&1 || { cat "$WORK/apply.log" >&2; fail "the root half of the apt update command failed"; }
wait "$REQUEST_PID" || { cat "$WORK/request.log" >&2; fail "the apt update command reported a failure"; }
REQUEST_PID=""
grep -q "installed" "$WORK/request.log" || fail "the apt update command did not report the upgrade"
[ "$(dpkg-query -W -f='${Version}' "$NAME")" = "$next" ] || fail "the apt update command did not install $next"
grep -qx "PELLWORTH_LOG_LEVEL=debug" "$DEFAULTS" || fail "upgrade replaced the edited $DEFAULTS"
if [ "$DATA_EXISTED" = 0 ]; then
  [ "$(cat "$DATA/marker")" = kept ] || fail "upgrade lost the data directory"
fi
getent passwd "$USER_NAME" >/dev/null || fail "upgrade removed the user"

step "purge"
apt-get purge -y -qq "$NAME" >"$WORK/purge.log" 2>&1 || { cat "$WORK/purge.log" >&2; fail "apt-get purge failed"; }
left=0
while IFS= read -r f; do
  # Shared directories (/usr, /etc, ...) stay; any file, link or directory
  # of the package's own stays behind is a fault.
  if [ -d "$f" ] && [ ! -L "$f" ]; then
    case "$f" in *ferrand-pellworth*|*/tovik) ;; *) continue ;; esac
  fi
  if [ -e "$f" ] || [ -L "$f" ]; then echo "left behind: $f" >&2; left=1; fi
done <"$WORK/files"
[ "$left" = 0 ] || fail "purge left files of the package"
if getent passwd "$USER_NAME" >/dev/null; then fail "purge left the user $USER_NAME"; fi
if getent group "$USER_NAME" >/dev/null; then fail "purge left the group $USER_NAME"; fi
if [ "$DATA_EXISTED" = 0 ]; then
  [ "$(cat "$DATA/marker" 2>/dev/null)" = kept ] || fail "purge removed the data directory"
fi
echo "package check: ok ($(( $(date +%s) - T0 )) s)"
