#!/bin/bash
# Test certificates for the TLS tests, made with the openssl command line into
# DIR (kept when already there): a test CA; server.pem for localhost and
# 127.0.0.1 signed by it; wrong_name.pem (signed, names wrong.example);
# expired.pem (signed, valid only in 2020); other.pem (self-signed localhost,
# a certificate nobody pinned). server.sha256 holds the pin of server.pem.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
[ -s server.sha256 ] && exit 0

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -subj "/CN=quav test CA" -days 3650 -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

# signed NAME SAN [CA-ARGS...]: a leaf signed by the test CA through "openssl ca",
# which accepts explicit start and end dates.
signed() {
    local name=$1 san=$2
    shift 2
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
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = $san
CNF
    openssl ca -batch -notext -config ca-db/ca.cnf -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null
    rm -rf ca-db "$name.csr"
}
signed server "DNS:localhost,IP:127.0.0.1,IP:127.100.100.1" -days 3650
signed wrong_name "DNS:wrong.example" -days 3650
signed expired "DNS:localhost,IP:127.0.0.1" -startdate 20200101000000Z -enddate 20201231000000Z

key other.key
openssl req -x509 -new -key other.key -subj "/CN=localhost" -days 3650 -out other.pem \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"

openssl x509 -in server.pem -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f' > server.sha256
