#!/usr/bin/env bash
# Makes a throw-away PKI for tests in <outdir>. Nothing here is ever committed: every run
# creates fresh keys.
#
#   ca.crt ca.key                 the fleet CA
#   server.crt server.key         central server, CN and SAN "zintra-center"
#   agent.crt agent.key           an agent's client certificate, CN "zintra-agent"
#   proxy.crt proxy.key           a proxy's server certificate, SANs "zintra-proxy" and
#                                 "zintra-center" (children expect the central name)
#   wrongname.crt wrongname.key   signed by the fleet CA, but named "not-zintra-center"
#   other-ca.crt other-ca.key     an unrelated CA
#   other-agent.crt other-agent.key  client certificate issued by the unrelated CA
#   other-server.crt other-server.key  "zintra-center" issued by the unrelated CA
#   crypto_key                    passphrase of the encrypted copies (no trailing newline)
#   agent.crt.enc agent.key.enc ca.crt.enc
#                                 salted AES-256-CBC (MD5 key derivation), base64 on one line
#
# Usage: make-certs.sh <outdir>
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <outdir>" >&2
  exit 2
fi
out=$1
mkdir -p "$out"
cd "$out"

days=30

newkey() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

# ca <name> <common name>
ca() {
  newkey "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days "$days" -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.crt" 2>/dev/null
}

# leaf <name> <issuer> <common name> <dns names...>
leaf() {
  local name=$1 issuer=$2 cn=$3
  shift 3
  local san=""
  for dns in "$@"; do san="${san:+$san,}DNS:$dns"; done
  newkey "$name.key"
  openssl req -new -key "$name.key" -subj "/CN=$cn" -out "$name.csr" 2>/dev/null
  {
    echo "basicConstraints=CA:FALSE"
    echo "keyUsage=critical,digitalSignature,keyEncipherment"
    echo "extendedKeyUsage=serverAuth,clientAuth"
    echo "subjectAltName=$san"
  } > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$issuer.crt" -CAkey "$issuer.key" -CAcreateserial \
    -sha256 -days "$days" -extfile "$name.ext" -out "$name.crt" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

ca ca "zintra test ca"
ca other-ca "unrelated test ca"
leaf server ca zintra-center zintra-center
leaf agent ca zintra-agent zintra-agent
leaf proxy ca zintra-proxy zintra-proxy zintra-center
leaf wrongname ca not-zintra-center not-zintra-center
leaf other-agent other-ca zintra-agent zintra-agent
leaf other-server other-ca zintra-center zintra-center
rm -f ./*.srl

printf '%s' "test-crypto-$RANDOM$RANDOM" > crypto_key
for f in agent.crt agent.key ca.crt; do
  openssl enc -aes-256-cbc -md md5 -salt -pass file:crypto_key -base64 -A -in "$f" 2>/dev/null \
    | tr -d '\n' > "$f.enc"
done
chmod 600 ./*.key crypto_key
