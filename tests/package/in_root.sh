#!/usr/bin/env bash
# Runs inside the throwaway Debian 12 root of install_test.sh, as root, with
# only loopback: installs the package and checks it as two desktop users.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*" >&2; }
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1; shift
  local end=$(( $(date +%s) + seconds ))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.5
  done
}
hex() { od -An -tx1 | tr -d ' \n'; }

step "apt install ./sealdesk.deb"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends /tmp/sealdesk.deb >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "apt install"; }
dpkg -L sealdesk >/tmp/package-files
for f in /usr/bin/sealdesk /usr/bin/tlsprobe /usr/lib/sealdesk/sealdesk; do
  [ -x "$f" ] || fail "$f is not installed"
done
grep -qx /etc/sealdesk/CAInfo.cfg /var/lib/dpkg/info/sealdesk.conffiles || fail "CAInfo.cfg is no conffile"
grep -qx /etc/xdg/autostart/sealdesk.desktop /tmp/package-files || fail "no autostart entry"
for f in /usr/share/applications/sealdesk.desktop /usr/share/icons/hicolor/48x48/apps/sealdesk.png \
         /usr/share/man/man1/sealdesk.1.gz /usr/share/man/man1/tlsprobe.1.gz; do
  [ -f "$f" ] || fail "$f is not installed"
done

step "the TLS identity made at install time"
crt=/var/lib/sealdesk/server.crt key=/var/lib/sealdesk/server.key
[ -f "$crt" ] && [ -f "$key" ] || fail "no server.crt and server.key in /var/lib/sealdesk"
grep -qx "$crt" /tmp/package-files && fail "the certificate is shipped in the package"
[ "$(readlink -f /usr/lib/sealdesk/server.crt)" = "$crt" ] || fail "the program folder does not lead to $crt"
text=$(openssl x509 -in "$crt" -noout -text)
for want in "CA:FALSE" "IP Address:127.0.0.1" "DNS:localhost" "TLS Web Server Authentication"; do
  grep -qF "$want" <<<"$text" || fail "the certificate lacks $want"
done
openssl pkey -in "$key" -passin pass:velocamber -noout || fail "the key is not under the service's password"

step "users alice and bob, each with an X server and a tray host"
start_desktop() {  # user display
  local user=$1 display=$2 uid
  id "$user" >/dev/null 2>&1 || useradd -m -s /bin/bash "$user"
  uid=$(id -u "$user")
  install -d -m 700 -o "$user" -g "$user" "/run/user/$uid"
  as "$user" Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  wait_for 20 test -S "/tmp/.X11-unix/X${display#:}" || fail "Xvfb $display did not start"
  as "$user" trayer --edge bottom --align right --widthtype request --height 32 >/dev/null 2>&1 &
  sleep 1
}
as() {  # user command...: runs command as a desktop user of display $DISPLAY_OF_<user>
  local user=$1; shift
  local uid; uid=$(id -u "$user")
  runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="/home/$user" USER="$user" LOGNAME="$user" \
    DISPLAY="$(cat "/tmp/display-$user")" XDG_RUNTIME_DIR="/run/user/$uid" QT_QPA_PLATFORM=xcb "$@"
}
install -d -m 1777 /tmp/.X11-unix
echo :7 >/tmp/display-alice
echo :8 >/tmp/display-bob
start_desktop alice :7

step "a Firefox ESR profile, as a user has before SealDesk comes"
as alice firefox-esr --headless -CreateProfile sealdesk-test >/dev/null 2>&1
# Firefox makes it in ~/.mozilla/firefox, or in ~/.config/mozilla/firefox
# from the versions that follow the XDG layout on.
profile=$(find /home/alice/.mozilla /home/alice/.config/mozilla -maxdepth 2 -type d -name '*.sealdesk-test' 2>/dev/null | head -n1 || true)
[ -d "$profile" ] || fail "firefox made no profile"
as alice timeout 60 firefox-esr --headless -P sealdesk-test --screenshot /tmp/firefox.png about:blank >/dev/null 2>&1 || true
[ -f "$profile/cert9.db" ] || fail "firefox made no certificate database in $profile"

step "the autostart entry starts SealDesk"
as alice dex /etc/xdg/autostart/sealdesk.desktop >/tmp/alice-sealdesk.log 2>&1
answer_plain() { [ "$(curl -s --max-time 3 -X POST --data value=abc http://127.0.0.1:14007/echo | hex)" = 616263 ]; }
answer_tls() { [ "$(curl -s --max-time 3 --cacert "$crt" -X POST --data value=abc https://127.0.0.1:14407/echo | hex)" = 616263 ]; }
wait_for 30 answer_plain || { cat /tmp/alice-sealdesk.log; fail "/echo does not answer on port 14007"; }
wait_for 10 answer_tls || { curl -sv --cacert "$crt" -X POST --data value=abc https://127.0.0.1:14407/echo; fail "/echo does not answer on port 14407"; }
pgrep -u alice -x sealdesk >/dev/null || fail "sealdesk does not run as alice"

step "alice's browsers trust the certificate as a peer"
trust_of() { as alice certutil -L -d "sql:$1" | sed -n 's/^SealDesk 127.0.0.1 *//p' | tr -d ' '; }
[ "$(trust_of /home/alice/.pki/nssdb)" = "P,," ] || fail "~/.pki/nssdb: trust '$(trust_of /home/alice/.pki/nssdb)'"
[ "$(trust_of "$profile")" = "P,," ] || fail "the Firefox profile: trust '$(trust_of "$profile")'"
log=/home/alice/.local/state/sealdesk/serverLog.txt
[ -f "$log" ] || fail "no $log"
grep -q "^Browser trust: .*P,," "$log" || fail "the log does not say what was trusted: $(cat "$log")"
[ ! -e /usr/lib/sealdesk/serverLog.txt ] || fail "the log went into the program folder"

step "headless Chromium reads /echo over HTTPS from a page of another origin"
as alice python3 /tmp/page.py /tmp/page-result &
page=$!
sleep 1
as alice chromium --headless=new --no-sandbox --disable-gpu --no-first-run --disable-quic \
  --disable-background-networking --disable-component-update --disable-sync \
  http://localhost:8000/ >/tmp/chromium.log 2>&1 &
browser=$!
wait $page || { tail -n 20 /tmp/chromium.log; fail "the page never reported"; }
kill $browser 2>/dev/null || true
[ "$(cat /tmp/page-result)" = trusted ] || fail "the page read '$(cat /tmp/page-result)'"

step "a second user's SealDesk: the ports are taken, it says so and keeps running"
start_desktop bob :8
as bob sealdesk >/tmp/bob-sealdesk.log 2>&1 &
bob_log=/home/bob/.local/state/sealdesk/serverLog.txt
taken() { grep -q "Port 14007 is in use" "$bob_log" && grep -q "Port 14407 is in use" "$bob_log"; }
wait_for 20 taken || { cat /tmp/bob-sealdesk.log; fail "bob's log does not say the ports are taken"; }
sleep 2
pgrep -u bob -x sealdesk >/dev/null || fail "bob's sealdesk ended: $(cat /tmp/bob-sealdesk.log)"
answer_plain || fail "alice's service stopped answering"

step "sealdesk --untrust"
as alice sealdesk --untrust
[ -z "$(trust_of /home/alice/.pki/nssdb)" ] || fail "~/.pki/nssdb still trusts it"
[ -z "$(trust_of "$profile")" ] || fail "the Firefox profile still trusts it"

step "apt purge leaves nothing of the package behind"
pkill -KILL -u alice -x sealdesk || true
pkill -KILL -u bob -x sealdesk || true
apt-get purge -y -qq sealdesk >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "apt purge"; }
left=()
while read -r path; do
  [ "$path" = /. ] && continue
  if [ -L "$path" ] || [ -f "$path" ]; then
    left+=("$path")
  elif [ -d "$path" ] && ! dpkg -S "$path" >/dev/null 2>&1; then
    left+=("$path")
  fi
done </tmp/package-files
for path in /var/lib/sealdesk /etc/sealdesk /usr/lib/sealdesk; do
  [ -e "$path" ] && left+=("$path")
done
[ ${#left[@]} -eq 0 ] || fail "left behind: ${left[*]}"
echo "--- all package checks passed" >&2
