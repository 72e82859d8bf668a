#!/bin/sh
# Creates a code-signing identity inside the build tree with the openssl command:
#   make-identity.sh dev  DIR TEAM   the development identity (root, intermediate, signing leaf)
#   make-identity.sh test DIR TEAM   the identities the signature tests need
# Private keys are created under umask 077 in a 0700 directory and are never printed.
set -eu
kind=$1 dir=$2 team=$3
umask 077
mkdir -p "$dir"
chmod 0700 "$dir"
cd "$dir"

cat > openssl.cnf <<CNF
[req]
distinguished_name = dn
prompt = no
[dn]
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[notca]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyCertSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf_selfsigned]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
[leaf_servereku]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf_noeku]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf_nodigsig]
basicConstraints = critical, CA:false
keyUsage = critical, keyEncipherment
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

key() {
    if [ "${keytype:-ec}" = rsa ]; then
        openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
    else
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null
    fi
}
# cert NAME SUBJECT EXTENSIONS [ISSUER]: a certificate for NAME.key, self-signed without ISSUER.
cert() {
    name=$1 subject=$2 ext=$3 issuer=${4:-}
    set -- -new -x509 -config openssl.cnf -key "$name.key" -subj "$subject" -extensions "$ext" \
        -days 7300 -sha256 -set_serial "0x$(openssl rand -hex 16)" -out "$name.pem"
    if [ -n "$issuer" ]; then
        set -- "$@" -CA "$issuer.pem" -CAkey "$issuer.key"
    fi
    openssl req "$@"
}
ca() {  # ca NAME CN [ISSUER]
    key "$1"
    if [ -n "${3:-}" ]; then cert "$1" "/O=Kolvane/CN=$2" intermediate "$3"; else cert "$1" "/O=Kolvane/CN=$2" root; fi
}
leaf() {  # leaf NAME SUBJECT EXTENSIONS ISSUER [INTERMEDIATES...]: NAME.key and NAME-chain.pem
    name=$1 subject=$2 ext=$3 issuer=$4
    shift 4
    key "$name"
    cert "$name" "$subject" "$ext" "$issuer"
    cat "$name.pem" "$@" > "$name-chain.pem"
    rm -f "$name.pem"
}

case $kind in
dev)
    ca anchor "Kolvane development root (this build tree only)"
    ca intermediate "Kolvane development code signing CA" anchor
    leaf signing "/O=Kolvane/OU=$team/CN=Kolvane development code signing" leaf intermediate intermediate.pem
    ;;
test)
    ca root "Kolvane test root"
    ca inter "Kolvane test code signing CA" root
    ca other-root "Some other root"
    leaf good "/O=Kolvane/OU=$team/CN=Test signer" leaf inter inter.pem
    leaf direct "/O=Kolvane/OU=$team/CN=Test signer issued by the root" leaf root
    leaf wrong-team "/O=Kolvane/OU=OTHERTEAM1/CN=Other team" leaf inter inter.pem
    leaf two-ou "/O=Kolvane/OU=$team/OU=$team/CN=Two units" leaf inter inter.pem
    leaf no-ou "/O=Kolvane/CN=No unit" leaf inter inter.pem
    leaf server-eku "/O=Kolvane/OU=$team/CN=Server usage" leaf_servereku inter inter.pem
    leaf no-eku "/O=Kolvane/OU=$team/CN=No extended usage" leaf_noeku inter inter.pem
    leaf no-digsig "/O=Kolvane/OU=$team/CN=No digital signature" leaf_nodigsig inter inter.pem
    leaf other-anchor "/O=Kolvane/OU=$team/CN=Signer under another root" leaf other-root
    keytype=rsa leaf rsa "/O=Kolvane/OU=$team/CN=RSA signer" leaf inter inter.pem
    key notca
    cert notca "/O=Kolvane/CN=Not a CA" notca root
    leaf under-notca "/O=Kolvane/OU=$team/CN=Signer under a non-CA" leaf notca notca.pem
    key self-signed
    cert self-signed "/O=Kolvane/OU=$team/CN=Self-signed signer" leaf_selfsigned
    cp self-signed.pem self-signed-chain.pem
    ;;
*)
    echo "make-identity.sh: unknown kind '$kind'" >&2
    exit 2
    ;;
esac
rm -f openssl.cnf
