#!/bin/bash
# Test certificates for the TLS tests, made with the openssl command line into
# DIR (kept when already complete):
#   ca.pem           the test CA ("quav test CA"), which the trust tests put
#                    into the trust store; ca.reg imports it into a Wine
#                    prefix's LocalMachine Root store (wine reg import)
#   server.pem       localhost, 127.0.0.1 and 127.100.100.1, signed by the CA;
#                    server_chain.pem is it followed by ca.pem
#   wrong_name.pem   signed by the CA, names wrong.example
#   expired.pem      signed by the CA, valid only in 2020
#   other.pem        self-signed localhost, a certificate nobody pinned
#   stranger.pem     localhost, signed by a second CA (second_ca.pem) that no
#                    store holds
#   late_chain.pem   localhost, signed by an intermediate CA of the test CA
#                    that is valid only from 2099, followed by that
#                    intermediate
# Each NAME.pem has its NAME.key. server.sha256 holds the pin of server.pem.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
[ -e complete ] && exit 0

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
# full_length PEM: whether both numbers of the certificate's ECDSA signature
# (r and s, DER integers) are 32 bytes or more. Wine's crypt32 refuses a
# signature with a shorter one (about one signature in 128), which made a
# chain Windows accepts fail under Wine now and then; so every certificate
# here is signed again until its signature is full length.
full_length() {
    local hex r s
    hex=$(openssl x509 -in "$1" -noout -text | sed -n '/Signature Value:/,$p' | tail -n +2 | tr -d ' \n:')
    # 30 LEN 02 R-LEN r... 02 S-LEN s...
    r=$((16#${hex:6:2}))
    s=$((16#${hex:$((10 + 2 * r)):2}))
    [ "$r" -ge 32 ] && [ "$s" -ge 32 ]
}
# root NAME CN: a self-signed CA.
root() {
    key "$1.key"
    until openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -out "$1.pem" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" &&
        full_length "$1.pem"; do :; done
}
root ca "quav test CA"
root second_ca "quav second test CA"

# signed ISSUER NAME KIND SAN [CA-ARGS...]: a certificate signed by ISSUER
# through "openssl ca", which accepts explicit start and end dates; KIND is
# leaf (a server certificate for SAN) or intermediate (a CA, SAN unused).
signed() {
    local issuer=$1 name=$2 kind=$3 san=$4
    shift 4
    key "$name.key"
    openssl req -new -key "$name.key" -subj "/CN=$name" -out "$name.csr"
    rm -rf ca-db && mkdir ca-db && : > ca-db/index.txt && echo 01 > ca-db/serial
    cat > ca-db/ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = ca-db/index.txt
serial = ca-db/serial
new_certs_dir = ca-db
certificate = $issuer.pem
private_key = $issuer.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = $san
[intermediate]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
CNF
    until openssl ca -batch -notext -config ca-db/ca.cnf -extensions "$kind" -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null &&
        full_length "$name.pem"; do :; done
    rm -rf ca-db "$name.csr"
}
signed ca server leaf "DNS:localhost,IP:127.0.0.1,IP:127.100.100.1" -days 3650
signed ca wrong_name leaf "DNS:wrong.example" -days 3650
signed ca expired leaf "DNS:localhost,IP:127.0.0.1" -startdate 20200101000000Z -enddate 20201231000000Z
signed second_ca stranger leaf "DNS:localhost" -days 3650
signed ca future_ca intermediate "" -startdate 20990101000000Z -enddate 20991231000000Z
signed future_ca late leaf "DNS:localhost" -days 3650
cat server.pem ca.pem > server_chain.pem
cat late.pem future_ca.pem > late_chain.pem

key other.key
until openssl req -x509 -new -key other.key -subj "/CN=localhost" -days 3650 -out other.pem \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" && full_length other.pem; do :; done

openssl x509 -in server.pem -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f' > server.sha256

# ca.reg: the registry form of a certificate in a system store, under its
# SHA-1 thumbprint: one serialized property, the certificate itself (ID 0x20,
# encoding 1 = X.509 ASN.1, then the DER length, 4 bytes little-endian).
openssl x509 -in ca.pem -outform DER -out ca.der
length=$(printf '%08x' "$(wc -c < ca.der)")
thumbprint=$(openssl x509 -in ca.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr 'a-f' 'A-F')
{
    echo 'REGEDIT4'
    echo
    echo "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$thumbprint]"
    printf '"Blob"=hex:20,00,00,00,01,00,00,00,%s,%s,%s,%s,' "${length:6:2}" "${length:4:2}" "${length:2:2}" "${length:0:2}"
    od -An -v -tx1 ca.der | tr -s ' \n' ',' | sed 's/^,//; s/,$//'
    echo
} > ca.reg
rm ca.der
touch complete
