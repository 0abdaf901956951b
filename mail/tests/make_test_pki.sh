#!/bin/sh
# Makes the certificates and keys of the local mail test service in folder $1:
#   ca.pem              the trusted roots handed to the sender
#   server.pem/.key     the HTTPS service's certificate (127.0.0.1), signed by ca.pem
#   other-ca.pem        a CA that did not sign the service's certificate
#   bundle.pem          other-ca.pem then ca.pem, a bundle of roots as the daemon ships one
#   service.pem/.key    the 4096-bit service key pair whose certificate the sender encrypts to
#   ec-service.pem      a service certificate with an EC key, which RSA cannot encrypt to
set -eu
dir=$1
openssl=${OPENSSL:-/usr/bin/openssl}
mkdir -p "$dir"
cd "$dir"

"$openssl" req -x509 -newkey rsa:4096 -nodes -days 30 -subj "/CN=Kovix Mail Service" \
    -keyout service.key -out service.pem 2>/dev/null &
service=$!
"$openssl" req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Kovix Test CA" \
    -keyout ca.key -out ca.pem 2>/dev/null
"$openssl" req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Kovix Other CA" \
    -keyout other-ca.key -out other-ca.pem 2>/dev/null
"$openssl" req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout server.key -out server.csr 2>/dev/null
"$openssl" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj "/CN=Kovix EC Service" -keyout ec-service.key -out ec-service.pem 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > server.ext
"$openssl" x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -extfile server.ext -out server.pem 2>/dev/null
wait "$service"
cat other-ca.pem ca.pem > bundle.pem
