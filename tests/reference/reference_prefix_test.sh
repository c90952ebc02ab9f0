#!/bin/bash
# reference_prefix against `lx run --precision 17` on a small generated file:
# the whole run agrees; a result file with one cost changed in its last digit
# is named at that request; bad arguments are refused with one line.
# Usage: reference_prefix_test.sh LX REFERENCE_PREFIX SCRATCH
set -u
lx=$1 tool=$2 scratch=$3
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1
failed=0
check() {  # check NAME EXPECTED_STATUS EXPECTED_TEXT OUTPUT_FILE STATUS
    if [ "$5" != "$2" ] || ! grep -qF -- "$3" "$4"; then
        echo "FAIL $1: status $5 (expected $2), output:"; cat "$4"; failed=1
    else
        echo "ok   $1"
    fi
}

"$lx" generate --size 400 --instances 1 --seed 7 --dir gen > /dev/null || exit 1
points=gen/400/1_Point_0.001000_Real_Eu_2dim.csv
"$lx" run "$points" --quiet --precision 17 --out run.csv || exit 1

"$tool" "$points" run.csv 400 > out.txt 2>&1
check "whole run agrees" 0 "first 400 costs identical" out.txt $?
grep -q "^reference: 0 saturated conversions in 400 requests" out.txt || { echo "FAIL saturation line"; cat out.txt; failed=1; }

# Request 137 (line 138): its cost raised by a relative 1e-12, a few
# thousand units in the last place.
awk -F, 'BEGIN { OFS = "," } NR == 138 { $2 = sprintf("%.17g", $2 + $2 * 1e-12) } { print }' run.csv > edited.csv
cmp -s run.csv edited.csv && { echo "FAIL the edit changed nothing"; failed=1; }
"$tool" "$points" edited.csv 400 > out.txt 2>&1
check "edited cost named" 1 "request 137 differs: result file" out.txt $?
"$tool" "$points" edited.csv 136 > out.txt 2>&1
check "prefix before the edit agrees" 0 "first 136 costs identical" out.txt $?

"$tool" "$points" run.csv 401 > out.txt 2>&1
check "K beyond the result rows" 2 "run.csv: 400 rows, 401 asked" out.txt $?
"$tool" "$points" run.csv 0 > out.txt 2>&1
check "K not positive" 2 "K must be a positive whole number" out.txt $?
"$tool" missing.csv run.csv 5 > out.txt 2>&1
check "missing point file" 2 "cannot open the point file missing.csv" out.txt $?
"$tool" "$points" run.csv 5 --delta -1 > out.txt 2>&1
check "bad delta" 2 "--delta must be" out.txt $?
exit $failed
