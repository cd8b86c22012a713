#!/usr/bin/env bash
# Checks a built bmstool .deb as CI does, then installs it on this machine,
# runs both programs from /usr/bin, and purges it again:
#
#   bash packaging/check-package.sh build/package/bmstool_*.deb
#
# Needs root (apt-get install and purge) and the tools of tools/dev.sh's list.
# Every check that fails says what and ends the script with status 1.
set -euo pipefail

deb="$(realpath "${1:?usage: $0 PACKAGE.deb}")"
work="$(mktemp -d)"
xvfb_pid="" app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "check-package: $*" >&2
    exit 1
}

# Runs a check whose every line of output is a complaint: the output is shown,
# and any at all fails the check.
silent() {
    local what="$1"
    shift
    local out
    out="$("$@" 2>&1)" || fail "$what failed: $out"
    [ -z "$out" ] || fail "$what complained: $out"
}

echo "-- contents"
dpkg-deb --field "$deb"
dpkg-deb --contents "$deb"
dpkg-deb --extract "$deb" "$work/root"
root="$work/root"
app_id=io.github.bmstool.BmsTool

echo "-- lintian"
# Every warning left has an override with its reason in packaging/lintian-overrides.
lintian_status=0
lintian --fail-on error,warning --display-info --pedantic "$deb" >"$work/lintian" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian" || true
[ "$lintian_status" -eq 0 ] || fail "lintian: errors or warnings (above)"
echo "lintian: no error, and no warning but these overridden ones:"
grep -v '^#' "$root/usr/share/lintian/overrides/bmstool" | grep .

echo "-- desktop entry, metainfo"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" \
    || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" \
    || fail "appstreamcli validate"

echo "-- man pages"
for page in "$root"/usr/share/man/man1/*.1.gz; do
    # A UTF-8 terminal and a plain ASCII one: neither may warn.
    for locale in C.UTF-8 C; do
        silent "man -l $(basename "$page") ($locale)" \
            env LC_ALL="$locale" MANWIDTH=80 sh -c 'man --warnings -l "$1" >/dev/null' sh "$page"
    done
    echo "$(basename "$page"): renders without warnings"
done

echo "-- modes"
# What the package ships, as dpkg will install it: owned by root, programs 0755, everything
# else 0644 (directories 0755), nothing set-id or writable by others. The settings file is
# readable by every user, so it must never hold a secret: the MQTT password goes in a file of
# mode 0600 that the service reads as a credential.
dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }' >"$work/modes"
while read -r mode owner path; do
    [ "$owner" = root/root ] || fail "$path is owned by $owner, not root/root"
    case "$mode:$path" in
        d*:*) want=drwxr-xr-x ;;
        l*:*) continue ;;
        -*:./usr/bin/* | -*:./usr/libexec/bmstool/*) want=-rwxr-xr-x ;;
        *) want=-rw-r--r-- ;;
    esac
    [ "$mode" = "$want" ] || fail "$path has mode $mode, not $want"
done <"$work/modes"
# Comment lines may name the password's variable; an assignment may not.
! grep -Eq '^[^#]*(PASSWORD|password)[^#]*=' "$root/etc/default/bmsctl-serve" \
    || fail "/etc/default/bmsctl-serve sets a password: it is readable by every user"
echo "modes: root's, 0755 programs and folders, 0644 the rest; no secret in the settings file"

echo "-- Grafana dashboard and Prometheus rules"
python3 -m json.tool "$root/usr/share/bmstool/grafana/bmstool-dashboard.json" >/dev/null \
    || fail "the Grafana dashboard is not JSON"
silent_ok="$(promtool check rules "$root/usr/share/bmstool/prometheus/bmstool-rules.yml" 2>&1)" \
    || fail "promtool check rules: $silent_ok"
echo "dashboard: JSON; rules: $(echo "$silent_ok" | grep -o 'SUCCESS.*')"

echo "-- upgrade from 1.0.0-1, which had bmsctl-mqtt.service"
export DEBIAN_FRONTEND=noninteractive
# A stand-in for the old package: its unit and its settings file as a conffile,
# changed by the administrator, and the unit enabled.
old="$work/old"
mkdir -p "$old/DEBIAN" "$old/etc/default" "$old/lib/systemd/system"
cat >"$old/DEBIAN/control" <<CONTROL
Package: bmstool
Version: 1.0.0-1
Architecture: $(dpkg-deb --field "$deb" Architecture)
Maintainer: $(dpkg-deb --field "$deb" Maintainer)
Description: stand-in for the first package
CONTROL
echo /etc/default/bmsctl-mqtt >"$old/DEBIAN/conffiles"
printf 'BMSCTL_MQTT_OPTS="--broker localhost"\n' >"$old/etc/default/bmsctl-mqtt"
printf '[Service]\nExecStart=/bin/true\n' >"$old/lib/systemd/system/bmsctl-mqtt.service"
dpkg-deb --root-owner-group --build "$old" "$work/old.deb" >/dev/null
dpkg -i "$work/old.deb" >"$work/apt.log" 2>&1 || fail "dpkg -i of the stand-in: $(cat "$work/apt.log")"
echo 'BMSCTL_MQTT_OPTS="--broker mqtt.lan"' >/etc/default/bmsctl-mqtt
wants=/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"
ln -sf /lib/systemd/system/bmsctl-mqtt.service "$wants/bmsctl-mqtt.service"

echo "-- install"
# apt's and dpkg's progress goes to a log, shown when something fails.
apt-get install -y -q "$deb" >"$work/apt.log" 2>&1 \
    || fail "apt-get install: $(cat "$work/apt.log")"
grep -E "^Setting up" "$work/apt.log" || true
dpkg -L bmstool >"$work/files"
for program in /usr/bin/bmstool /usr/bin/bmsctl; do
    [ -x "$program" ] || fail "$program is not installed"
done
[ ! -e /lib/systemd/system/bmsctl-mqtt.service ] || fail "the old unit is still there"
[ ! -L "$wants/bmsctl-mqtt.service" ] || fail "the old unit's enable link is left"
[ ! -e /etc/default/bmsctl-mqtt ] || fail "/etc/default/bmsctl-mqtt is left"
grep -q mqtt.lan /etc/default/bmsctl-mqtt.dpkg-bak || fail "the changed old settings are lost"
! dpkg-query --showformat='${Conffiles}' --show bmstool | grep -q bmsctl-mqtt \
    || fail "dpkg still lists /etc/default/bmsctl-mqtt as a conffile"
grep -q "bmsctl-mqtt.service is replaced by bmsctl-serve.service" "$work/apt.log" \
    || fail "the upgrade did not say that the old service is replaced"
echo "upgrade: old unit and its link gone, changed settings kept as .dpkg-bak, said so"

echo "-- systemd unit"
# After the install: verify wants the unit's programs and man page in place.
silent "systemd-analyze verify" systemd-analyze verify /usr/lib/systemd/system/bmsctl-serve.service
systemctl is-enabled bmsctl-serve.service >"$work/enabled" 2>&1 || true
[ "$(cat "$work/enabled")" != enabled ] || fail "the package enabled bmsctl-serve.service"
start=/usr/libexec/bmstool/bmsctl-serve-start
grep -q "^ExecStart=$start --store /var/lib/bmstool/history.sqlite " \
    /usr/lib/systemd/system/bmsctl-serve.service || fail "the service keeps no store in /var/lib/bmstool"
dpkg-query --showformat='${Conffiles}' --show bmstool | grep -q /etc/bmstool/web-config.yml \
    || fail "/etc/bmstool/web-config.yml is not a conffile"
! grep -qvE '^[[:space:]]*(#|$)' /etc/bmstool/web-config.yml \
    || fail "/etc/bmstool/web-config.yml has a line that is not a comment"
# What the service runs, with the package's own settings files, starts and stops cleanly (a
# store of its own here, not the service's); the commented web configuration leaves it plain
# HTTP without a login, and one with a user makes it ask for the login.
serve_service() {
    (set -a; . /etc/default/bmsctl-serve; set +a
     # shellcheck disable=SC2086 # the options are words, as systemd splits them
     exec "$start" --store "$work/history.sqlite" --listen 127.0.0.1:0 \
         $BMSCTL_SERVE_OPTS) 2>"$work/serve.log" &
    serve_pid=$!
    for _ in $(seq 100); do
        grep -q "serve: reading" "$work/serve.log" && break
        kill -0 "$serve_pid" 2>/dev/null || break
        sleep 0.1
    done
    url="$(grep -oE 'https?://[0-9.]+:[0-9]+/' "$work/serve.log" | head -n1)"
    status_code="$(curl -s -o /dev/null -w '%{http_code}' "${url}metrics" || true)"
    kill -TERM "$serve_pid" 2>/dev/null || true
    serve_status=0
    wait "$serve_pid" || serve_status=$?
    [ "$serve_status" -eq 0 ] || fail "$start with the package's settings: status $serve_status: $(cat "$work/serve.log")"
}
serve_service
[ "$status_code" = 200 ] || fail "the commented web configuration changed serve: /metrics $status_code"
cp /etc/bmstool/web-config.yml "$work/web-config.yml"
printf 'basic_auth_users:\n  owner: %s\n' "$(htpasswd -nbBC 4 owner secret | cut -d: -f2)" \
    >>/etc/bmstool/web-config.yml
serve_service
cp "$work/web-config.yml" /etc/bmstool/web-config.yml
[ "$status_code" = 401 ] || fail "a login in /etc/bmstool/web-config.yml not asked for: /metrics $status_code"
echo "bmsctl-serve.service: verified, not enabled; its command starts and stops with status 0,"
echo "without the commented web configuration and with it once it has a user"

echo "-- bmsctl"
/usr/bin/bmsctl --version
/usr/bin/bmsctl ports

echo "-- bash completion"
completions() {
    # the words typed so far, the last one being completed
    bash -c 'source /usr/share/bash-completion/bash_completion
             source /usr/share/bash-completion/completions/bmsctl
             COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
             COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
             _bmsctl bmsctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
             printf "%s\n" "${COMPREPLY[@]}"' bash "$@"
}
[ "$(completions bmsctl wa)" = watch ] || fail "completion of 'bmsctl wa'"
[ "$(completions bmsctl config s)" = set ] || fail "completion of 'bmsctl config s'"
[ "$(completions bmsctl watch --form)" = --format ] || fail "completion of 'bmsctl watch --form'"
[ "$(completions bmsctl watch --format j)" = jsonl ] || fail "completion of '--format j'"
echo "bmsctl completes commands, options and values"

echo "-- man page and completion against bmsctl's own help"
# Each command's options as its --help lists them must be in the command's
# synopsis in bmsctl(1) and among the options completion offers for it.
# Only the SYNOPSIS section counts (the prose names options of every command), and only
# lines two spaces in are options in --help (deeper ones are wrapped text).
synopsis() { # the options in the man page's synopses of command $* (history and history --packs)
    zcat /usr/share/man/man1/bmsctl.1.gz | sed 's/\\-/-/g' \
        | awk -v cmd=".B $*" '/^\.SH/ {synopsis = ($0 == ".SH SYNOPSIS")}
                              synopsis && ($0 == cmd || index($0, cmd " ") == 1) {on = 1; print; next}
                              on && /^\.YS/ {on = 0} on' \
        | grep -oE -- '--[a-z-]+' | sort -u
}
help_options() {
    /usr/bin/bmsctl "$@" --help | grep -oE -- '^  (-[a-zA-Z], )?--[a-z-]+' \
        | grep -oE -- '--[a-z-]+' | grep -vx -- --help | sort -u
}
commands="$(/usr/bin/bmsctl --help | sed -n '/^Commands:/,/^$/p' | awk 'NR > 1 && NF {print $1}')"
[ -n "$commands" ] || fail "bmsctl --help lists no commands"
for command in $commands; do
    [ "$(completions bmsctl "$command")" = "$command" ] \
        || fail "completion does not offer the command $command"
    if [ "$command" = config ]; then
        lines="$(/usr/bin/bmsctl config --help | sed -n '/^Subcommands:/,/^$/p' \
            | awk 'NR > 1 && NF {print "config " $1}')"
    else
        lines="$command"
    fi
    while IFS= read -r line; do
        # shellcheck disable=SC2086 # "config get" is two words
        wanted="$(help_options $line)"
        # shellcheck disable=SC2086
        missing="$(comm -23 <(echo "$wanted") <(synopsis $line))"
        [ -z "$missing" ] || fail "bmsctl(1) lacks in the synopsis of '$line': $missing"
        # shellcheck disable=SC2086
        missing="$(comm -23 <(echo "$wanted") <(completions bmsctl $line -- | sort -u))"
        [ -z "$missing" ] || fail "completion of 'bmsctl $line' lacks: $missing"
        echo "$line: $(echo $wanted)"
    done <<<"$lines"
done

echo "-- the window, under Xvfb"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 300); do
    grep -q . "$work/display" 2>/dev/null && break
    sleep 0.1
done
grep -q . "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"
# Started as a user starts it from the menu: from the desktop entry's Exec.
exec_line="$(sed -n 's/^Exec=//p' "$root/usr/share/applications/$app_id.desktop")"
[ "$(command -v "$exec_line")" = /usr/bin/bmstool ] || fail "Exec=$exec_line is not /usr/bin/bmstool"
QT_QPA_PLATFORM=xcb "$exec_line" >"$work/bmstool.log" 2>&1 &
app_pid=$!
window="$(timeout 30 xdotool search --sync --onlyvisible --name '^电池模块管理工具$' | head -n1)" \
    || fail "no window of bmstool appeared: $(cat "$work/bmstool.log")"
echo "bmstool's window: $(xdotool getwindowgeometry "$window" | tr -s '\n ' ' ')"
[ -z "${BMSTOOL_SCREENSHOT:-}" ] || import -window root "$BMSTOOL_SCREENSHOT"
# SIGTERM closes the window as its close button does.
kill -TERM "$app_pid"
status=0
timeout 20 tail --pid="$app_pid" -f /dev/null || fail "bmstool did not end after SIGTERM"
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "bmstool ended with status $status: $(cat "$work/bmstool.log")"
echo "bmstool closed, exit status 0"

echo "-- purge"
apt-get purge -y -q bmstool >"$work/apt.log" 2>&1 || fail "apt-get purge: $(cat "$work/apt.log")"
grep -E '^(Removing|Purging)' "$work/apt.log" || true
# Every path the package installed must be gone, except folders that still hold
# other packages' files (a file of ours left in one is caught as a file).
left=()
while IFS= read -r path; do
    [ "$path" != /. ] || continue
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ] && [ -n "$(ls -A "$path")" ]; then
        continue
    fi
    left+=("$path")
done <"$work/files"
[ "${#left[@]}" -eq 0 ] || fail "left behind after the purge: ${left[*]}"
[ ! -e /etc/default/bmsctl-mqtt.dpkg-bak ] || fail "the purge left /etc/default/bmsctl-mqtt.dpkg-bak"
echo "no file of bmstool left ($(wc -l <"$work/files") paths checked)"
