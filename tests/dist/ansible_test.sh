#!/usr/bin/env bash
# The Ansible collection with Debian's ansible-core: the example playbook over
# an inventory of four hosts, run in parallel forks, each host with its own
# simulated modem. Three of them are this machine (local connection), one is
# reached over SSH through an sshd that this test starts on 127.0.0.1 with a
# private configuration and a key it makes. The 336 modem of one host does
# not match the package. First check mode (changed reported, no modem gets
# AT**), then the upgrade (each modem's images byte for byte), then a second
# run in which nothing changes; the mismatched host fails each time with the
# program's message and the others are not held back.
#   ansible_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "the sshd of this test runs only as root; skipped"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-ansible.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log "$work"/sim-*.err; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}
collection=$source_dir/contrib/ansible
examples=$collection/ansible_collections/kavro/modem/examples

# The firmware and the packed program.
"$build/kavro-firmware-gen" loader --records 6 "$work/loader.srec"
"$build/kavro-firmware-gen" flash --records 40 --version 1.20 "$work/flash.srec"
"$build/kavro-pack" --description "KAVRO vimbra 560 Voice V1.20," --loader "$work/loader.srec" \
  --flash "$work/flash.srec" --output "$work/kavro-upgrade-560" "$build/tests/kavro-upgrade-test" \
  >/dev/null

# One modem for each host; the modem of rack-d is the other model.
hosts=(rack-a rack-b rack-c rack-d)
for host in "${hosts[@]}"; do
  mkdir -p "$work/$host/saved"
  model=()
  [ "$host" = rack-d ] && model=(--model "KAVRO vimbra 336 Voice")
  "$build/kavro-modem-sim" --link "$work/$host/modem" --save "$work/$host/saved" \
    --restart-ms 300 "${model[@]}" >/dev/null 2>"$work/sim-$host.err" &
  pids+=($!)
done
# Two modems beside the racks: one with newer firmware than the package's,
# one whose flash does not take.
for modem in newer:--version=1.30 stuck:--keep-version; do
  mkdir -p "$work/${modem%%:*}"
  "$build/kavro-modem-sim" --link "$work/${modem%%:*}/modem" --restart-ms 300 "${modem#*:}" \
    >/dev/null 2>"$work/sim-${modem%%:*}.err" &
  pids+=($!)
done
for host in "${hosts[@]}" newer stuck; do
  for _ in $(seq 100); do [ -e "$work/$host/modem" ] && break; sleep 0.1; done
  [ -e "$work/$host/modem" ] || fail "the modem of $host did not come up"
done

# sshd on 127.0.0.1 with its own host key, client key and configuration.
mkdir -p "$work/ssh" /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/client_key"
cp "$work/ssh/client_key.pub" "$work/ssh/authorized_keys"
ssh_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/ssh/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $ssh_port
HostKey $work/ssh/host_key
PidFile $work/ssh/sshd.pid
AuthorizedKeysFile $work/ssh/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers $(id -un)
StrictModes no
UsePAM no
Subsystem sftp internal-sftp
# The runs over SSH keep no history in the machine's log, as no test does.
SetEnv KAVRO_HISTORY=off
CONF
/usr/sbin/sshd -D -e -f "$work/ssh/sshd_config" 2>"$work/sshd.log" &
pids+=($!)
for _ in $(seq 100); do
  ssh -q -p "$ssh_port" -i "$work/ssh/client_key" -o BatchMode=yes \
      -o StrictHostKeyChecking=no -o UserKnownHostsFile="$work/ssh/known_hosts" \
      "$(id -un)@127.0.0.1" true 2>/dev/null && break
  sleep 0.1
done

cat >"$work/inventory.ini" <<INV
[modem_racks]
rack-a ansible_connection=local kavro_ports='["$work/rack-a/modem"]'
rack-b ansible_connection=local kavro_ports='["$work/rack-b/modem"]'
rack-c ansible_host=127.0.0.1 ansible_port=$ssh_port ansible_user=$(id -un) ansible_ssh_private_key_file=$work/ssh/client_key ansible_ssh_common_args='-o StrictHostKeyChecking=no -o UserKnownHostsFile=$work/ssh/known_hosts' kavro_ports='["$work/rack-c/modem"]'
rack-d ansible_connection=local kavro_ports='["$work/rack-d/modem"]'

[modem_racks:vars]
ansible_python_interpreter=/usr/bin/python3
kavro_program=$work/kavro-upgrade-560
kavro_timeout=120
INV

export ANSIBLE_COLLECTIONS_PATH=$collection ANSIBLE_HOME=$work/ansible-home
export ANSIBLE_LOCAL_TEMP=$work/ansible-local ANSIBLE_REMOTE_TEMP=$work/ansible-remote
export ANSIBLE_CALLBACKS_ENABLED=tree ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0
export ANSIBLE_FORKS=4
# The managed hosts of the local connection make their run folders here.
mkdir -p "$work/host-tmp"
export TMPDIR=$work/host-tmp

ansible-doc kavro.modem.kavro_upgrade >"$work/doc.log" 2>&1 || fail "ansible-doc cannot show the module"
grep -q 'KAVRO.MODEM.KAVRO_UPGRADE' "$work/doc.log" || fail "ansible-doc shows no module"

# Runs the example playbook; each host's result lands in tree/<host>.
playbook() {  # NAME [ansible-playbook options]
  local name=$1
  shift
  export ANSIBLE_CALLBACK_TREE_DIR=$work/tree-$name
  local status=0
  ansible-playbook -i "$work/inventory.ini" "$examples/upgrade-racks.yml" "$@" \
    >"$work/$name.log" 2>&1 || status=$?
  # The failed host makes the playbook fail (2); anything else is wrong.
  [ "$status" = 2 ] || fail "ansible-playbook $name ended with $status"
}
# The result of HOST in run NAME: "changed status message".
result() {  # NAME HOST
  python3 - "$work/tree-$1/$2" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
item = r["results"][0] if "results" in r else r
print(str(item.get("changed")).lower(), item.get("failed", False), item.get("status"), item.get("msg"))
PY
}
expect() {  # NAME HOST EXPECTED
  local got
  got=$(result "$1" "$2") || fail "no result of $2 in $1"
  [ "$got" = "$3" ] || fail "$1 on $2: '$got', not '$3'"
}
modem_commands() {  # HOST: how often the modem got AT**
  grep -c 'command AT\*\*' "$work/sim-$1.err" || true
}

mismatch="false True 4 The modem does not match this upgrade."
playbook check --check
for host in rack-a rack-b rack-c; do
  expect check "$host" "true False 0 The check ends here: the modem matches and the upload would be offered."
done
expect check rack-d "$mismatch"
for host in "${hosts[@]}"; do
  [ "$(modem_commands "$host")" = 0 ] || fail "check mode sent AT** to the modem of $host"
  [ ! -e "$work/$host/saved/flash.srec" ] || fail "check mode flashed the modem of $host"
done

playbook upgrade
for host in rack-a rack-b rack-c; do
  expect upgrade "$host" "true False 0 Firmware upload to Modem completed succesfully"
  cmp "$work/loader.srec" "$work/$host/saved/loader.srec" || fail "the loader of $host"
  cmp "$work/flash.srec" "$work/$host/saved/flash.srec" || fail "the flash code of $host"
done
expect upgrade rack-d "$mismatch"
[ ! -e "$work/rack-d/saved/flash.srec" ] || fail "the mismatched modem was flashed"
grep -q "rack-c.*127.0.0.1\|Accepted publickey" "$work/sshd.log" ||
  fail "rack-c was not reached over SSH"

playbook again
for host in rack-a rack-b rack-c; do
  expect again "$host" "false False 6 The Modem is already upgraded."
  [ "$(modem_commands "$host")" = 1 ] || fail "the second run sent AT** to the modem of $host"
done
expect again rack-d "$mismatch"
grep -q 'rack-a *: ok=1 *changed=0' "$work/again.log" || fail "the recap of the second run"

# Of the local hosts' nine runs, only the mismatched modem's three failed:
# the folders of its two runs stay, each with its trace alone; its check
# writes no file (no trace either), and the others' folders are gone.
folders=("$work"/host-tmp/kavro-run-*)
[ "${#folders[@]}" = 2 ] || fail "run folders left: $(ls "$work/host-tmp")"
for folder in "${folders[@]}"; do
  files=("$folder"/*)
  [ "${#files[@]}" = 1 ] && [[ "${files[0]}" == */kavro-trace-*.log ]] ||
    fail "$folder holds $(ls "$folder")"
done

# One task on this machine, its result in tree/localhost.
task() {  # NAME MODULE ARGS [ansible options]
  local name=$1 module=$2 args=$3
  shift 3
  (cd "$work" && ANSIBLE_LOAD_CALLBACK_PLUGINS=1 ANSIBLE_CALLBACK_TREE_DIR=$work/tree-$name \
    ansible localhost -c local -e ansible_python_interpreter=/usr/bin/python3 \
      -m "$module" -a "$args" "$@" >"$work/$name.log" 2>&1) || true
}
field() {  # NAME PYTHON-EXPRESSION on the result r
  python3 -c "import json, sys; r = json.load(open(sys.argv[1])); print(($2))" \
    "$work/tree-$1/localhost"
}
# A relative program is refused before anything runs: the module runs the
# program from its run folder, where the name would mean another file.
task relative kavro.modem.kavro_upgrade "program=kavro-upgrade-560 port=$work/rack-a/modem"
[ "$(field relative 'r["status"], r["cmd"]')" = "(None, [])" ] || fail "a relative program was run"
field relative 'r["msg"]' | grep -q 'must be an absolute path' || fail "$(field relative 'r["msg"]')"

# A port held by another program: the task's message names the holder.
exec 3<>"$work/rack-a/modem"
task held kavro.modem.kavro_upgrade "program=$work/kavro-upgrade-560 port=$work/rack-a/modem"
exec 3<&-
[ "$(field held 'r["status"]')" = 13 ] || fail "a held port: $(field held 'r.get("msg")')"
field held 'r["msg"]' | grep -q "Unexpected error on COM1: .*(pid $$, user $(id -un)) has it open" ||
  fail "the holder is not named: $(field held 'r["msg"]')"

# An older package fails an unattended run unless allowed; a modem that does
# not name the new version after its flash fails the task, changed.
task older kavro.modem.kavro_upgrade "program=$work/kavro-upgrade-560 port=$work/newer/modem"
[ "$(field older 'r["status"], r["changed"], r["report"]["modem"]["package_is"]')" = \
  "(113, False, 'older')" ] || fail "an older package: $(cat "$work/older.log")"
task allowed kavro.modem.kavro_upgrade \
  "program=$work/kavro-upgrade-560 port=$work/newer/modem allow_older=true"
[ "$(field allowed 'r["status"], r["changed"], r["report"]["modem"]["version_after"]')" = \
  "(0, True, '1.20')" ] || fail "an older package allowed: $(cat "$work/allowed.log")"
task stuck kavro.modem.kavro_upgrade "program=$work/kavro-upgrade-560 port=$work/stuck/modem"
[ "$(field stuck 'r["status"], r["changed"]')" = "(114, True)" ] && grep -q FAILED "$work/stuck.log" ||
  fail "an unconfirmed version: $(cat "$work/stuck.log")"

# A signed package flashed by the installed program (here the tests' bare
# build of it, which trusts the test's key folders): the signature kept elsewhere is
# copied beside the package; a changed package and an unsigned one where a
# signature is required fail before any port is opened.
trust=$work/trust
mkdir -p "$trust/etc/kavro-upgrade/keys.d" "$work/signatures" "$work/unsigned"
minisign -G -W -p "$work/maker.pub" -s "$work/maker.key" >/dev/null
cp "$work/maker.pub" "$trust/etc/kavro-upgrade/keys.d/maker.pub"
minisign -S -s "$work/maker.key" -m "$work/kavro-upgrade-560" -t "KAVRO vimbra 560 Voice V1.20," \
  -x "$work/signatures/kavro-upgrade-560.minisig" >/dev/null
cp "$work/kavro-upgrade-560" "$work/unsigned/kavro-upgrade-560"
cp "$work/kavro-upgrade-560" "$work/unsigned/changed"
printf 'X' | dd of="$work/unsigned/changed" bs=1 seek=4000 conv=notrunc 2>/dev/null
signed="program=$build/tests/kavro-upgrade-test port=$work/rack-a/modem require_signature=true"
export KAVRO_TEST_TRUST_ROOT=$trust
task signed kavro.modem.kavro_upgrade \
  "$signed package=$work/kavro-upgrade-560 signature=$work/signatures/kavro-upgrade-560.minisig" --check
[ "$(field signed 'r["status"], r["report"]["signature"]["verified"], r["report"]["signature"]["trusted_comment"]')" = \
  "(6, True, 'KAVRO vimbra 560 Voice V1.20,')" ] || fail "a signed package: $(cat "$work/signed.log")"
task changed kavro.modem.kavro_upgrade \
  "$signed package=$work/unsigned/changed signature=$work/signatures/kavro-upgrade-560.minisig"
[ "$(field changed 'r["status"], r["changed"]')" = "(110, False)" ] ||
  fail "a changed package: $(field changed 'r["status"], r["msg"]')"
field changed 'r["msg"]' | grep -q ': key [0-9A-F]\{16\}: the file does not match its signature' ||
  fail "a changed package's message: $(field changed 'r["msg"]')"
task unsigned kavro.modem.kavro_upgrade "$signed package=$work/unsigned/kavro-upgrade-560"
[ "$(field unsigned 'r["status"], r["changed"]')" = "(111, False)" ] ||
  fail "an unsigned package: $(field unsigned 'r["status"], r["msg"]')"
unset KAVRO_TEST_TRUST_ROOT
[ "$(modem_commands rack-a)" = 1 ] || fail "a signature's run sent AT** to the modem"
[ -z "$(find "$work/host-tmp" -type f ! -name 'kavro-trace-*.log')" ] ||
  fail "the signature's runs left copies: $(find "$work/host-tmp" -type f)"

# An empty port is a bad parameter, not the automatic search of every port.
task emptyport kavro.modem.kavro_upgrade "program=$work/kavro-upgrade-560 port=''"
[ "$(field emptyport 'r["status"], r["cmd"]')" = "(None, [])" ] || fail "an empty port was run"
field emptyport 'r["msg"]' | grep -q "port must name the modem's port" ||
  fail "an empty port: $(field emptyport 'r["msg"]')"

# A package named through the admin's own link is taken, as the program
# takes it; a relative KAVRO_TRACE is kept where the returned path says.
ln -s "$work/kavro-upgrade-560" "$work/own-link"
KAVRO_TRACE=upgrade.trace task linked kavro.modem.kavro_upgrade \
  "program=$build/tests/kavro-upgrade-test package=$work/own-link port=$work/rack-a/modem" --check
[ "$(field linked 'r["status"], r["trace"]')" = "(6, '$work/upgrade.trace')" ] ||
  fail "a package through the admin's link: $(field linked 'r.get("status"), r.get("trace"), r["msg"]')"
grep -q 'ATI3' "$work/upgrade.trace" || fail "the relative trace holds no dialogue"

# A run stopped at its timeout in the middle of the upload has changed the
# modem, which waits in its download mode.
"$build/kavro-modem-sim" --link "$work/stalls" --stop-reading-at 200 >/dev/null \
  2>"$work/sim-stalls.err" &
pids+=($!)
for _ in $(seq 100); do [ -e "$work/stalls" ] && break; sleep 0.1; done
task stopped kavro.modem.kavro_upgrade "program=$work/kavro-upgrade-560 port=$work/stalls timeout=4"
[ "$(field stopped 'r["status"], r["changed"]')" = "(143, True)" ] ||
  fail "a run stopped mid-upload: $(field stopped 'r.get("status"), r.get("changed"), r["msg"]')"
field stopped 'r["msg"]' | grep -q 'waits in its download mode' ||
  fail "a run stopped mid-upload: $(field stopped 'r["msg"]')"

# The inventory of a host's ports, in check mode and not: nothing changes.
for mode in "" --check; do
  KAVRO_COM1=$work/rack-b/modem KAVRO_COM2=none KAVRO_COM3=none KAVRO_COM4=none \
    task "ports$mode" kavro.modem.kavro_ports_info "program=$work/kavro-upgrade-560" $mode
  [ "$(field "ports$mode" 'r["changed"], r["status"], len(r["devices"]) >= 0')" = "(False, 0, True)" ] ||
    fail "kavro_ports_info$mode: $(cat "$work/ports$mode.log")"
  [ "$(field "ports$mode" '[(c["com"], c["kind"], c["searched"]) for c in r["com_ports"]]')" = \
    "[(1, 'pseudo_terminal', True), (2, None, False), (3, None, False), (4, None, False)]" ] ||
    fail "kavro_ports_info$mode: $(field "ports$mode" 'r["com_ports"]')"
done
ansible-doc kavro.modem.kavro_ports_info 2>&1 | grep -q 'KAVRO.MODEM.KAVRO_PORTS_INFO' ||
  fail "ansible-doc cannot show kavro_ports_info"
echo "ansible: check, upgrade and a second run over 4 hosts (one over SSH); the 336 modem refused;"
echo "  only failed runs keep their folder; a relative program refused; a held port's holder named; the ports' inventory;"
echo "  a signed package verified, a changed and an unsigned one refused; an empty port refused;"
echo "  a package through the admin's link taken; a relative trace kept; a stop mid-upload changed"
