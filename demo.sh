#!/usr/bin/env bash
# Demo: builds the three utilities and the host fixture tool, makes a sample
# host in ./demo-host and runs the utilities against it the way a front end
# would, showing for each step the command, its console output and its exit
# code. Non-interactive; ends with 0 when the build and the sample host were
# made (the utilities' own exit codes are shown, not judged).
#
#   demo-host/host/    the host directory (MAKEWILD.DAT, NODEINFO.DAT, ...,
#                      and the databases once a command creates them)
#   demo-host/front/   the front end's current directory: exchange files
#                      (TANDRIX1.TXT, TANDRIX2.TXT, TANDRIX3.TXT, TANDRIX3.NAM)
#
# To add a scenario, append a `step` (and any `write_exchange` or `show_file`
# it needs) to the list at the end.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
unset WCNODEID

bash scripts/setup
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target TANDRIX1 TANDRIX2 TANDRIX3 makehost

bin=$root/build/programs
makehost=$root/build/tools/makehost
demo=$root/demo-host
rm -rf "$demo"
mkdir -p "$demo/front"
cd "$demo/front"

# FileAreaBits: TANDRIX1 finds file area a at bit a+8, so GOLD may use
# areas 1 and 2 (bits 9, 10) and NEWUSER area 1 (bit 9).
# Relative paths keep the host's directory fields well inside their 67
# characters wherever the checkout lives.
host=../host/
echo
echo "== Sample host: $makehost ../host ..."
"$makehost" ../host \
  --network 0 --mode 0 --default-node 1 --slots 4 \
  --node "1:GOLD:JOHN SMITH" \
  --node "2:NEWUSER:MARY JONES" \
  --level "GOLD:1:9,10" \
  --level "NEWUSER:0:9" \
  --area "General Files" \
  --area "Uploads" \
  --conf "1::500"
ls -l ../host

n=0
# step TITLE [VAR=VALUE ...] PROGRAM ARGS...: runs one utility in the front
# end's directory and shows the command, console output and exit code.
step() {
  local title=$1
  shift
  local envs=()
  while [[ $# -gt 0 && $1 == *=* ]]; do
    envs+=("$1")
    shift
  done
  local prog=$1
  shift
  n=$((n + 1))
  echo
  echo "== Step $n: $title"
  echo "\$ ${envs[*]:+${envs[*]} }$prog${*:+ $*}"
  local out rc=0
  out=$(env "${envs[@]}" timeout 60 "$bin/$prog" "$@" 2>&1 </dev/null) || rc=$?
  # Console output, with screen-control sequences removed for the log.
  if [[ -n $out ]]; then
    printf '%s\n' "$out" | sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/^/  | /'
  else
    echo "  (no console output)"
  fi
  echo "exit code: $rc"
}

# write_exchange FILE LINE...: the front end writes an exchange file (CR LF).
write_exchange() {
  local file=$1
  shift
  printf '%s\r\n' "$@" >"$file"
  echo
  echo "-- front end wrote $file:"
  show_lines "$file"
}

# show_file FILE: shows an exchange file a utility wrote, if there is one.
show_file() {
  echo "-- $1:"
  if [[ -f $1 ]]; then show_lines "$1"; else echo "  (not written)"; fi
}

show_lines() { tr -d '\r' <"$1" | sed 's/^/  | /'; }

# ---- Scenarios --------------------------------------------------------------

step "TANDRIX1 without parameters: usage" TANDRIX1
step "TANDRIX2 with an unknown command letter: usage" TANDRIX2 /Z "$host" 1
step "TANDRIX3 with a one-character parameter 1: usage" TANDRIX3 U "$host"
step "TANDRIX3 against a missing host directory" TANDRIX3 /1 ../nowhere/

step "TANDRIX1 export of a file entry (node 1 from WCNODEID)" \
  WCNODEID=1 TANDRIX1 /1 DEMO.ZIP "$host"
show_file TANDRIX1.TXT

step "TANDRIX2 export of message 1 of conference 1" \
  WCNODEID=1 TANDRIX2 /1 "$host" 1 1
show_file TANDRIX2.TXT

write_exchange TANDRIX3.NAM "JOHN SMITH"
step "TANDRIX3 export of a user (WCNODEID unset: DefaultNode 1)" \
  TANDRIX3 /1 "$host"
show_file TANDRIX3.TXT

# TANDRIX1: a file entry's life. Command N needs the node's user in ALLUSERS
# (its level decides), so the user of node 1 is added first with TANDRIX3.
write_exchange TANDRIX3.NAM "JOHN SMITH"
write_exchange TANDRIX3.TXT 0 "JOHN SMITH" "" "" "" "" "" GOLD
step "TANDRIX3 add of node 1's user JOHN SMITH, level GOLD (file areas 1 and 2)" \
  TANDRIX3 /A "$host"

write_exchange TANDRIX1.TXT UPDATE.ZIP 03/14/94 03/15/94 1024 "JOHN SMITH" "SHAREWARE" \
  UTILITY ZIP "" "" "" "" 2 "A file entry added by the front end" 1 0 \
  YES NO NO NO NO NO NO NO
step "TANDRIX1 add of the entry described in TANDRIX1.TXT (area 2)" \
  WCNODEID=1 TANDRIX1 /A UPDATE.ZIP "$host"
step "TANDRIX1 export of the entry: line 25 is the name of its area" \
  WCNODEID=1 TANDRIX1 /1 update.zip "$host"
show_file TANDRIX1.TXT
step "TANDRIX1 area access for node 1 (GOLD may use area 2: exit code 0)" \
  WCNODEID=1 TANDRIX1 /N UPDATE.ZIP "$host"
step "TANDRIX1 area access for node 2 (MARY JONES is no user here: no level, exit code 5)" \
  WCNODEID=2 TANDRIX1 /N UPDATE.ZIP "$host"
step "TANDRIX1 delete of the entry" WCNODEID=1 TANDRIX1 /D UPDATE.ZIP "$host"
step "TANDRIX1 export after the delete: not found, exit code 2" \
  WCNODEID=1 TANDRIX1 /1 UPDATE.ZIP "$host"

# TANDRIX2: post a message to MARY JONES in conference 1, show her new-mail
# flag (bit 0x0200 of conference entry 1 of her user record), export it.
write_exchange TANDRIX3.NAM "MARY JONES"
mary=("" "MARY JONES" "" "" "" "" "" "NEWUSER")
while [[ ${#mary[@]} -lt 62 ]]; do mary+=(""); done
write_exchange TANDRIX3.TXT "${mary[@]}"
step "TANDRIX3 adds MARY JONES (the recipient of the next post)" \
  WCNODEID=1 TANDRIX3 /A "$host"

# new_mail_flag: the first word of conference entry 1 in MARY JONES's record
# of ALLUSERS.DAT (record length 870 + 4 x 4 slots); bit 0x0200 = new mail.
# Her RecRef is line 1 of a TANDRIX3 export.
new_mail_flag() {
  local ref word
  WCNODEID=1 "$bin/TANDRIX3" /1 "$host" >/dev/null 2>&1 || true
  ref=$(head -n 1 TANDRIX3.TXT | tr -d '\r')
  word=$(od -An -tu2 -j $((ref * 886 + 870 + 4)) -N2 ../host/ALLUSERS.DAT | tr -d ' ')
  printf -- '-- MARY JONES (record %s), conference 1 entry word: 0x%04X (new mail: %s)\n' \
    "$ref" "$word" "$([[ $((word & 0x200)) -ne 0 ]] && echo yes || echo no)"
}
new_mail_flag

msg=("" "john smith" "" "mary jones" "" "Demo message" "" "")
for _ in $(seq 9 19); do msg+=("NO"); done
msg+=("0" "" "" "" "")
msg+=("Hello Mary," "this message was posted by TANDRIX2.")
write_exchange TANDRIX2.TXT "${msg[@]}"
step "TANDRIX2 posts a message to MARY JONES in conference 1" \
  WCNODEID=1 TANDRIX2 /A "$host" 1
new_mail_flag

step "TANDRIX2 export of message 1 of conference 1 (four parameters: exit code 1)" \
  WCNODEID=1 TANDRIX2 /1 "$host" 1 1
show_file TANDRIX2.TXT

msg[3]="nobody here"
write_exchange TANDRIX2.TXT "${msg[@]}"
step "TANDRIX2 post to a recipient who is not in the user database (still posted)" \
  WCNODEID=1 TANDRIX2 /A "$host" 1

# TANDRIX3: a user's life. Add PETER PAN from a complete exchange file,
# export him, update him, check the node's level, delete him.
# node_level N: NodeLevel of node N as NODEINFO.DAT holds it (a counted
# string at offset 0 of the node's 238-byte record).
node_level() {
  local len
  len=$(od -An -tu1 -j $(($1 * 238)) -N1 ../host/NODEINFO.DAT | tr -d ' ')
  printf -- '-- NODEINFO.DAT node %s NodeLevel: "%s"\n' "$1" \
    "$(dd if=../host/NODEINFO.DAT bs=1 skip=$(($1 * 238 + 1)) count="$len" 2>/dev/null)"
}

write_exchange TANDRIX3.NAM "PETER PAN"
peter=(0 "Peter Pan" "1 Neverland Road" "555-0100" "London" "" "" NEWUSER
  "" "" "" "" "UK" "" "" "" "Pan" "" "" "" Male "Full Screen" EraseLine Expert
  Zmodem "Double line" 3 "01/02/93" "02/03/94" "03/04/95" "        " "" "12/31/78")
for i in $(seq 34 44); do peter+=("$([[ $((i % 2)) -eq 0 ]] && echo YES || echo NO)"); done
peter+=(10 20 30 40 50 65535 100000 -1 0 7 8 9 2147483647)
for _ in 1 2 3 4 5; do peter+=("For Future Use"); done
write_exchange TANDRIX3.TXT "${peter[@]}"
step "TANDRIX3 add of PETER PAN from TANDRIX3.TXT" WCNODEID=1 TANDRIX3 /A "$host"
step "TANDRIX3 add of PETER PAN again: already there, exit code 3" \
  WCNODEID=1 TANDRIX3 /A "$host"
step "TANDRIX3 export of PETER PAN on node 2 (line 8: node 2's level, not his)" \
  WCNODEID=2 TANDRIX3 /1 "$host"
show_file TANDRIX3.TXT

peter[2]="2 Second Star Lane"
peter[7]="  SILVER  "
peter[16]="Peter"
write_exchange TANDRIX3.TXT "${peter[@]}"
step "TANDRIX3 update of PETER PAN on node 2 (address, level, second name; the node's level trimmed)" \
  WCNODEID=2 TANDRIX3 /U "$host"
node_level 2
step "TANDRIX3 export after the update (three parameters: exit code 1)" \
  WCNODEID=2 TANDRIX3 /1 "$host" extra
show_file TANDRIX3.TXT

peter[1]="MARY JONES"
write_exchange TANDRIX3.TXT "${peter[@]}"
step "TANDRIX3 update renaming PETER PAN to MARY JONES: taken, exit code 1" \
  WCNODEID=1 TANDRIX3 /U "$host"
node_level 1  # the node's level is written before the user is stored

# The node-level check looks at the level of the user on the node: MARY
# JONES on node 2 is NEWUSER (class 0) until an update gives her GOLD.
step "TANDRIX3 node-level check on node 2 (NEWUSER: exit code 5)" WCNODEID=2 TANDRIX3 /N "$host"
write_exchange TANDRIX3.NAM "MARY JONES"
WCNODEID=2 "$bin/TANDRIX3" /1 "$host" >/dev/null 2>&1 || true
sed -i '8s/.*/GOLD\r/' TANDRIX3.TXT
echo
echo "-- front end sets line 8 of MARY JONES's export to GOLD"
step "TANDRIX3 update of MARY JONES on node 2 with level GOLD" WCNODEID=2 TANDRIX3 /U "$host"
node_level 2
step "TANDRIX3 node-level check on node 2 (GOLD: exit code 0)" WCNODEID=2 TANDRIX3 /N "$host"

write_exchange TANDRIX3.NAM "PETER PAN"
step "TANDRIX3 delete of PETER PAN" WCNODEID=1 TANDRIX3 /D "$host"
step "TANDRIX3 delete of PETER PAN again: not found, exit code 2" WCNODEID=1 TANDRIX3 /D "$host"
step "TANDRIX3 export of PETER PAN: not found, exit code 2" WCNODEID=1 TANDRIX3 /1 "$host"

echo
echo "Demo finished: $n steps run in $demo/front against $demo/host."
