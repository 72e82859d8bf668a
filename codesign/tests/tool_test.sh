#!/bin/sh
# Drives the kolvane-codesign tool through sign, verify -R, display, the refusal to re-sign and
# --replace, checking every exit status.
#   tool_test.sh CODESIGN IDENTITIES UNSIGNED_EXECUTABLE APP_ID TEAM_ID SCRATCH_DIR
set -u
tool=$1 ids=$2 plain=$3 app=$4 team=$5
dir=$6/tool-test
rm -rf "$dir"
mkdir -p "$dir"
failures=0 checks=0
requirement="anchor apple generic and identifier \"$app\" and certificate leaf[subject.OU] = \"$team\""

# expect STATUS DESCRIPTION COMMAND...: runs COMMAND (output in $dir/out, $dir/err).
expect() {
    want=$1 what=$2
    shift 2
    "$@" > "$dir/out" 2> "$dir/err"
    got=$?
    checks=$((checks + 1))
    if [ "$got" -ne "$want" ]; then
        failures=$((failures + 1))
        echo "FAIL: $what: exit $got, expected $want" >&2
        sed 's/^/  stderr: /' "$dir/err" >&2
    fi
}
check() {  # check DESCRIPTION COMMAND...: COMMAND must succeed.
    what=$1
    shift
    checks=$((checks + 1))
    if ! "$@"; then
        failures=$((failures + 1))
        echo "FAIL: $what" >&2
    fi
}
signAs() { name=$1; shift; "$tool" sign --identifier "$app" --key "$ids/$name.key" --chain "$ids/$name-chain.pem" "$@"; }
# chunkDigest FILE CODE_LENGTH: SHA-256 of the SHA-256s of the code's 1 MiB chunks, as display shows it.
chunkDigest() {
    i=0
    while [ $((i * 1048576)) -lt "$2" ]; do
        head -c "$2" "$1" | dd bs=1048576 skip=$i count=1 iflag=fullblock 2>/dev/null | sha256sum | cut -c1-64
        i=$((i + 1))
    done | tr -d '\n' | tr a-f A-F | basenc --base16 -d | sha256sum | cut -d' ' -f1
}

cp "$plain" "$dir/app"
chmod 0751 "$dir/app"
expect 0 "sign" signAs good "$dir/app"
check "mode kept" [ "$(stat -c %a "$dir/app")" = 751 ]
check "no temporary file left" [ "$(ls -A "$dir" | grep -c codesign)" -eq 0 ]
check "signed executable still runs" sh -c "'$dir/app' < /dev/null"
expect 0 "verify" "$tool" verify --anchor "$ids/root.pem" "$dir/app"
expect 0 "verify -R client requirement" "$tool" verify --anchor "$ids/root.pem" -R "$requirement" "$dir/app"
expect 3 "verify -R other identifier" "$tool" verify --anchor "$ids/root.pem" -R "identifier \"$app.other\"" "$dir/app"
expect 5 "verify -R not understood" "$tool" verify --anchor "$ids/root.pem" -R "identifier $app" "$dir/app"
expect 5 "verify -R with or" "$tool" verify --anchor "$ids/root.pem" -R "anchor apple generic or identifier \"x\"" "$dir/app"
expect 1 "verify against the built-in anchor (test root is not it)" "$tool" verify "$dir/app"
expect 1 "verify against another anchor" "$tool" verify --anchor "$ids/other-root.pem" "$dir/app"
expect 7 "verify with an anchor that is not a CA" "$tool" verify --anchor "$ids/self-signed.pem" "$dir/app"

expect 0 "display" "$tool" display --anchor "$ids/root.pem" "$dir/app"
digest=$(chunkDigest "$dir/app" "$(stat -c %s "$plain")")
check "display shows the identifier" grep -qx "Identifier: $app" "$dir/out"
check "display shows the team" grep -qx "Team:       $team" "$dir/out"
check "display shows the digest" grep -qx "Digest:     sha256 $digest" "$dir/out"
check "display shows anchored" grep -qx "Anchored:   yes" "$dir/out"
check "display shows the chunked format" grep -qx "Format:     2 (hashes of 1 MiB chunks)" "$dir/out"
check "display shows the chain" grep -q "CN=Kolvane test root" "$dir/out"
expect 0 "display of an unanchored signature" "$tool" display "$dir/app"
check "display says not anchored" grep -q "^Anchored:   no" "$dir/out"

cp "$dir/app" "$dir/app.before"
expect 6 "re-sign refused" signAs wrong-team "$dir/app"
check "refused re-sign leaves the file alone" cmp -s "$dir/app" "$dir/app.before"
expect 0 "re-sign with --replace" signAs wrong-team --replace "$dir/app"
check "replaced, not stacked" [ "$(stat -c %s "$dir/app")" -lt $(( $(stat -c %s "$dir/app.before") + 200 )) ]
expect 3 "wrong team fails the requirement" "$tool" verify --anchor "$ids/root.pem" -R "$requirement" "$dir/app"
expect 0 "signed back with --replace" signAs good --replace "$dir/app"
expect 0 "verify after replace" "$tool" verify --anchor "$ids/root.pem" -R "$requirement" "$dir/app"

plainSum=$(sha256sum < "$plain")
expect 0 "sign -o" signAs good "$plain" -o "$dir/copy"
check "-o leaves the input alone" [ "$(sha256sum < "$plain")" = "$plainSum" ]
expect 4 "unsigned input" "$tool" verify --anchor "$ids/root.pem" "$plain"
expect 0 "signed copy verifies" "$tool" verify --anchor "$ids/root.pem" "$dir/copy"
printf 'X' | dd of="$dir/copy" bs=1 seek=64 conv=notrunc 2>/dev/null
expect 1 "tampered copy" "$tool" verify --anchor "$ids/root.pem" "$dir/copy"
expect 1 "tampered copy displayed" "$tool" display --anchor "$ids/root.pem" "$dir/copy"

# Code of several chunks, the last one short: every chunk is checked.
{ cat "$plain"; head -c 2500000 /dev/zero | tr '\0' 'k'; } > "$dir/large"
largeCode=$(stat -c %s "$dir/large")
expect 0 "sign code of three chunks" signAs good "$dir/large"
expect 0 "display code of three chunks" "$tool" display --anchor "$ids/root.pem" "$dir/large"
check "display shows the digest of three chunk hashes" \
    grep -qx "Digest:     sha256 $(chunkDigest "$dir/large" "$largeCode")" "$dir/out"
for at in 1048576 $((largeCode - 1)); do
    cp "$dir/large" "$dir/large-tampered"
    printf 'X' | dd of="$dir/large-tampered" bs=1 seek=$at conv=notrunc 2>/dev/null
    expect 1 "tampered byte $at of three chunks" "$tool" verify --anchor "$ids/root.pem" "$dir/large-tampered"
done

expect 7 "key not matching the chain" "$tool" sign --identifier "$app" --key "$ids/good.key" \
    --chain "$ids/wrong-team-chain.pem" -o "$dir/x" "$plain"
expect 7 "chain that is not PEM" "$tool" sign --identifier "$app" --key "$ids/good.key" --chain "$plain" -o "$dir/x" "$plain"
expect 2 "invalid identifier" "$tool" sign --identifier "has space" --key "$ids/good.key" \
    --chain "$ids/good-chain.pem" -o "$dir/x" "$plain"
check "failed sign leaves no output" [ ! -e "$dir/x" ]
expect 8 "missing file" "$tool" verify --anchor "$ids/root.pem" "$dir/missing"
expect 8 "missing key" "$tool" sign --identifier "$app" --key "$dir/missing" --chain "$ids/good-chain.pem" "$plain"
expect 2 "no verb" "$tool"
expect 2 "unknown verb" "$tool" frobnicate
check "errors name the tool" grep -q "^kolvane-codesign: unknown verb" "$dir/err"
expect 2 "sign without --key" "$tool" sign --identifier "$app" --chain "$ids/good-chain.pem" "$plain"
expect 2 "unknown option" "$tool" verify --frob "$plain"
expect 2 "two files" "$tool" verify "$plain" "$plain"
expect 2 "option without its value" "$tool" verify "$plain" -R
check "the missing value is named" grep -q "option -R needs a value" "$dir/err"
expect 2 "option given twice" "$tool" verify --anchor "$ids/root.pem" --anchor "$ids/root.pem" "$dir/app"
expect 0 "--opt=value and options after the file" "$tool" verify "$dir/app" --anchor="$ids/root.pem" -R "$requirement"
expect 0 "-- ends the options" "$tool" verify --anchor "$ids/root.pem" -- "$dir/app"
for verb in "" sign verify display; do
    expect 0 "help $verb" "$tool" $verb --help
    check "help $verb lists exit statuses" grep -q "exit status" "$dir/out"
    check "help $verb names the tool" grep -q "^kolvane-codesign \|^usage: kolvane-codesign " "$dir/out"
done

rm -rf "$dir"
echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
