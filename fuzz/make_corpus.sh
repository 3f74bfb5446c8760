#!/usr/bin/env bash
# Builds the seed corpus of every fuzz target in <out>/<target>/ from the
# shared scenarios (when the folder is there) and small hand-made files.
# Usage: fuzz/make_corpus.sh <out> [<scenarios folder>]
set -euo pipefail
out=$1
scen=${2:-}
rm -rf "$out"
targets=(fuzz_textread_keyvalues fuzz_textread_ints fuzz_textread_parampet fuzz_textread_statepet
  fuzz_settings fuzz_params fuzz_states fuzz_light fuzz_temp fuzz_vern fuzz_perturbations
  fuzz_seed_times fuzz_seed_data fuzz_text_to_number)
for t in "${targets[@]}"; do mkdir -p "$out/$t"; done

n=0
put() {  # put <target> <content>  (printf format: \n, \t, \r are escapes)
  n=$((n + 1))
  printf -- "$2" >"$out/$1/hand_$n"
}
copy() {  # copy <target> <file>: the first 4096 bytes (the fuzzers' -max_len)
  n=$((n + 1))
  head -c 4096 "$2" >"$out/$1/$(basename "$(dirname "$2")")_$(basename "$2")_$n"
}

if [ -n "$scen" ] && [ -d "$scen" ]; then
  for d in "$scen"/*/; do
    [ -f "$d/Settings.txt" ] && { copy fuzz_textread_keyvalues "$d/Settings.txt"; copy fuzz_settings "$d/Settings.txt"; }
    [ -f "$d/clock.ops" ] && copy fuzz_textread_ints "$d/clock.ops"
    [ -f "$d/Params.txt" ] && copy fuzz_params "$d/Params.txt"
    [ -f "$d/States.txt" ] && copy fuzz_states "$d/States.txt"
    [ -f "$d/LD.txt" ] && copy fuzz_light "$d/LD.txt"
    [ -f "$d/Temp.txt" ] && copy fuzz_temp "$d/Temp.txt"
    [ -f "$d/Vern.txt" ] && copy fuzz_vern "$d/Vern.txt"
    [ -f "$d/Time.txt" ] && copy fuzz_seed_times "$d/Time.txt"
    if [ -f "$d/Data.txt" ]; then
      n=$((n + 1))
      { printf '\021'; head -c 4095 "$d/Data.txt"; } >"$out/fuzz_seed_data/scenario_$n"
    fi
    if [ -f "$d/Settings.txt" ]; then
      while IFS='=' read -r _ v; do
        n=$((n + 1))
        printf '%s' "$v" >"$out/fuzz_text_to_number/scenario_$n"
      done <"$d/Settings.txt"
    fi
  done
fi

# hand-made: the forms each reader has to take or refuse
for t in fuzz_textread_keyvalues fuzz_settings; do
  put $t 'solver=ode45\nrelt=1e-6\nabst=1e-8\nmaxStep=1\nrefine=1\n'
  put $t 'solver=bvp4c\r\nNMax=2000\r\nenvFile=\r\n'
  put $t 'a=b=c\n\n  \nkey with blank =x\n'
  put $t 'no equals sign\n'
  put $t '=\n=value\nkey=\n'
done
put fuzz_textread_ints '1\n2\n3\n40\n44\n48\n52\n'
put fuzz_textread_ints '  -7 +3\t12\r\n2147483647\n'
put fuzz_textread_ints '2147483648\n'
put fuzz_textread_ints '1.5\n'
put fuzz_textread_parampet '5 24 48 2 a\n7 0 10 0.5 f\n3 10 5 1 x\n'
put fuzz_textread_parampet '5 24 48 2\n'
put fuzz_textread_parampet '5 nan inf -inf a\r\n\n'
put fuzz_textread_parampet '99999999999 1 2 3 a\n'
put fuzz_textread_statepet '1 12 0.5 a\n3 24 2 f\n5 36 -1 +\n'
put fuzz_textread_statepet '1 12 0.5 ab\n'
put fuzz_textread_statepet '0 1e308 1e-320 a\n'
for t in fuzz_params fuzz_states; do
  put $t '1 2 3\n4.5e-1\n-0.25\n'
  put $t '1\n2\nthree\n4\n'
  put $t '1e999 -1e999 nan inf\n'
  put $t ''
done
put fuzz_light '0 1\n12 0\n24 1\n'
put fuzz_light '0 1 0.5\n\n6 0 0.2\n'
put fuzz_light '0 1\n12 0 1\n'
put fuzz_light 'time light\n0 1\n'
put fuzz_light '0\t1\r\n12\t0\r\n'
put fuzz_temp '0 20 12\n25\n'
put fuzz_temp '0 20 12\n'
put fuzz_temp '5\n'
put fuzz_temp '0 20 x 25\n'
put fuzz_vern 'line one\nline two\r\nno end'
put fuzz_vern ''
put fuzz_vern '\n\n\0binary\377\n'
put fuzz_perturbations '5 24 48 2 a\n7 0 10 0.5 f\n7 3 4 1 x\n--\n1 12 0.5 a\n3 24 2 f\n'
put fuzz_perturbations '2000000000 0 1 1 a\n--\n-3 0 1 a\n'
put fuzz_perturbations '5 24 48 2 a\n'
put fuzz_perturbations '--\n1 12 0.5 a\n'
put fuzz_seed_times '0.000000\n0.120000\n0.240000\n'
put fuzz_seed_times '0 1 2 x\n'
put fuzz_seed_times ''
put fuzz_seed_data '\003 1.000000\t2.000000\t3.000000\t\n4.000000\t5.000000\t6.000000\t\n'
put fuzz_seed_data '\003 1 2 3 4\n'
put fuzz_seed_data '\000 \n'
put fuzz_seed_data '\002 1 nan\n2 -inf\n'
for v in 1e-3 ' -inf ' nan NaN Infinity 1e400 4.9e-324 2.4e-324 1e-400 .5 5. 1e 1e+ -0 +0.0e-0 0x10 \
  '1 2' 123456789012345678901234567890 0.000000000000000000000000000001e330; do
  put fuzz_text_to_number "$v"
done
