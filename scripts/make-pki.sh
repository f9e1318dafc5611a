#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Development PKI: a root, two generations of universe and world authorities,
# the trust bundles built from them, server leaves for the development server
# and the broken leaves that the TLS refusal tests present.
# Usage: scripts/make-pki.sh [outdir]      default: <repo>/.deps/pki
# Private keys stay outside the repository; rerunning is a no-op once every
# file exists (delete the directory to mint a fresh PKI).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
outdir=${1:-$repo/.deps/pki}

bundles=(universe world)
outputs=(root.key root.pem selfsigned-server.key selfsigned-server.pem)
for b in "${bundles[@]}"; do
    outputs+=("$b-ca1.key" "$b-ca1.pem" "$b-ca2.key" "$b-ca2.pem" "$b-bundle.pem"
              "$b-server.key" "$b-server.pem" "$b-server-chain.pem")
done
for l in universe-expired-server universe-wrongname-server; do
    outputs+=("$l.key" "$l.pem" "$l-chain.pem")
done

# Concurrent runs (set-up started by two engineers) wait for each other
# instead of minting two PKIs over one another.
mkdir -p "$outdir"
exec 9<"$outdir"
flock 9

complete=1
for f in "${outputs[@]}"; do
    [[ -s $outdir/$f ]] || { complete=0; break; }
done
# Leaves minted before they named the test resolver's zone (*.zel.test) are
# minted again, or connects by those names would fail on the name check.
if (( complete )) && ! openssl x509 -in "$outdir/universe-server.pem" -noout -ext subjectAltName 2>/dev/null | grep -q 'zel\.test'; then
    complete=0
fi
if (( complete )); then
    echo "$outdir"
    exit 0
fi

command -v openssl >/dev/null || { echo "make-pki: openssl is missing (run scripts/setup.sh)" >&2; exit 1; }

# Everything is minted in a scratch directory and moved in at the end, so an
# interrupted run never leaves leaves that do not match their issuers.
tmp=$(mktemp -d "$outdir/.mint.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
umask 077
ca=$tmp/ca
mkdir -p "$ca/newcerts"
: > "$ca/index.txt"

# openssl ca rather than x509/req: it is the only way on OpenSSL 3.0 to set
# exact notBefore/notAfter times.
cat > "$ca/openssl.cnf" <<EOF
[ ca ]
default_ca = dev

[ dev ]
dir             = $ca
database        = \$dir/index.txt
new_certs_dir   = \$dir/newcerts
serial          = \$dir/serial
default_md      = sha256
policy          = any_name
unique_subject  = no
email_in_dn     = no
copy_extensions = none
preserve        = yes

[ any_name ]
countryName            = optional
stateOrProvinceName    = optional
localityName           = optional
organizationName       = optional
organizationalUnitName = optional
commonName             = supplied

[ req ]
distinguished_name = req_dn
prompt             = no
[ req_dn ]
CN = unused

[ root_ext ]
basicConstraints       = critical,CA:TRUE
keyUsage               = critical,keyCertSign,cRLSign
subjectKeyIdentifier   = hash

[ ca_ext ]
basicConstraints       = critical,CA:TRUE,pathlen:0
keyUsage               = critical,keyCertSign,cRLSign
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always

[ server_ext ]
basicConstraints       = CA:FALSE
keyUsage               = digitalSignature,keyEncipherment
extendedKeyUsage       = serverAuth
subjectAltName         = DNS:localhost,IP:127.0.0.1,DNS:*.zel.test
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always

[ wrongname_ext ]
basicConstraints       = CA:FALSE
keyUsage               = digitalSignature,keyEncipherment
extendedKeyUsage       = serverAuth
subjectAltName         = DNS:wrong.invalid
subjectKeyIdentifier   = hash
authorityKeyIdentifier = keyid:always

[ selfsigned_ext ]
basicConstraints       = CA:FALSE
keyUsage               = digitalSignature,keyEncipherment
extendedKeyUsage       = serverAuth
subjectAltName         = DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier   = hash
EOF

run() {
    local log=$tmp/openssl.log
    "$@" > "$log" 2>&1 || { cat "$log" >&2; echo "make-pki: failed: $*" >&2; exit 1; }
}

newkey() { # name bits
    run openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$2" -out "$tmp/$1.key"
}

# A fixed-width positive serial keeps every certificate's DER size, and so the
# bundle text length, the same from one minting to the next.
newserial() {
    printf '4%s\n' "$(openssl rand -hex 16 | cut -c2-)" > "$ca/serial"
}

# sign name subject extension-section notBefore notAfter [issuer]
# No issuer: self-signed with its own key.
sign() {
    local name=$1 subj=$2 ext=$3 from=$4 to=$5 issuer=${6:-}
    run openssl req -new -config "$ca/openssl.cnf" -key "$tmp/$name.key" -subj "$subj" -out "$ca/$name.csr"
    newserial
    local -a who
    if [[ -z $issuer ]]; then
        who=(-selfsign -keyfile "$tmp/$name.key")
    else
        who=(-cert "$tmp/$issuer.pem" -keyfile "$tmp/$issuer.key")
    fi
    run openssl ca -batch -notext -config "$ca/openssl.cnf" "${who[@]}" \
        -extensions "$ext" -startdate "$from" -enddate "$to" \
        -in "$ca/$name.csr" -out "$tmp/$name.pem"
}

org="/C=XX/O=Zel Development Platform"

newkey root 4096
sign root "/C=XX/ST=Development/L=Loopback/O=Zel Development Platform/OU=Certificate Authority Operations/CN=Zel Development Root Certificate Authority" \
    root_ext 20160101000000Z 20460101000000Z

# The authority names are sized so that each bundle has exactly the shape of the
# deployed ones (two certificates, 71 lines, 4,411 and 4,451 characters): the
# library hands the parser a fixed length, and a test bundle of another size
# would hide an off-by-one there.  Certificate sizes depend only on the names,
# as keys, serials and key ids all have fixed widths.
declare -A subj1=(
    [universe]="$org/OU=Universe Server Certificate Authority/CN=Zel Universe CA1 2016"
    [world]="$org/OU=World Server Certificate Authority/CN=Zel World Servers CA 2016")
declare -A subj2=(
    [universe]="$org/OU=Universe Server Certificate Authority/CN=Zel Universe CA2 2025, renewed"
    [world]="$org/L=Loopback/OU=World Server Certificate Authority/CN=Zel World Servers CA 2025, second generation")
declare -A bundle_len=([universe]=4411 [world]=4451)
declare -A ca2_from=([universe]=20250524141000Z [world]=20250524084500Z)
declare -A ca2_to=([universe]=20350524141000Z [world]=20350524084500Z)
for b in "${bundles[@]}"; do
    newkey "$b-ca1" 4096
    sign "$b-ca1" "${subj1[$b]}" ca_ext 20160402000000Z 20260401235959Z root
    newkey "$b-ca2" 4096
    sign "$b-ca2" "${subj2[$b]}" ca_ext "${ca2_from[$b]}" "${ca2_to[$b]}" root
    cat "$tmp/$b-ca1.pem" "$tmp/$b-ca2.pem" > "$tmp/$b-bundle.pem"
    n=$(wc -c < "$tmp/$b-bundle.pem")
    [[ $n == "${bundle_len[$b]}" ]] \
        || echo "make-pki: warning: $b-bundle.pem has $n characters, the deployed bundle ${bundle_len[$b]}" >&2

    newkey "$b-server" 2048
    sign "$b-server" "/CN=localhost" server_ext 20250525000000Z 20340525000000Z "$b-ca2"
    cat "$tmp/$b-server.pem" "$tmp/$b-ca2.pem" > "$tmp/$b-server-chain.pem"
done

# Issued under the first generation, so the chain ends at an expired authority
# even though the leaf itself is still within its dates.
newkey universe-expired-server 2048
sign universe-expired-server "/CN=localhost" server_ext 20160501000000Z 20360101000000Z universe-ca1
cat "$tmp/universe-expired-server.pem" "$tmp/universe-ca1.pem" > "$tmp/universe-expired-server-chain.pem"

newkey universe-wrongname-server 2048
sign universe-wrongname-server "/CN=wrong.invalid" wrongname_ext 20250525000000Z 20340525000000Z universe-ca2
cat "$tmp/universe-wrongname-server.pem" "$tmp/universe-ca2.pem" > "$tmp/universe-wrongname-server-chain.pem"

newkey selfsigned-server 2048
sign selfsigned-server "/CN=localhost" selfsigned_ext 20250525000000Z 20340525000000Z

for f in "${outputs[@]}"; do
    [[ -s $tmp/$f ]] || { echo "make-pki: $f was not produced" >&2; exit 1; }
done
chmod 600 "$tmp"/*.key
chmod 644 "$tmp"/*.pem
for f in "${outputs[@]}"; do
    mv -f "$tmp/$f" "$outdir/$f"
done
echo "$outdir"
