#!/bin/sh
# Makes the service's TLS identity in FOLDER when it has none, or when its
# certificate ends within 30 days: a leaf certificate for 127.0.0.1 and
# localhost (never a certificate authority: browsers trust it as a peer) and
# its private key, encrypted with the password the service opens it with.
# The package's postinst runs it as /usr/lib/sealdesk/make-server-cert.
set -eu
folder=${1:?usage: make-server-cert.sh FOLDER}
if [ -f "$folder/server.crt" ] && [ -f "$folder/server.key" ] &&
   openssl x509 -in "$folder/server.crt" -noout -checkend 2592000 >/dev/null 2>&1; then
  exit 0
fi
mkdir -p "$folder"
# The key is readable by every user on purpose: each desktop user's service
# opens it, and its password is the same on every machine anyway.
openssl req -x509 -newkey rsa:2048 -sha256 -days 825 \
  -subj "/CN=127.0.0.1/O=SealDesk local service" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
  -addext "basicConstraints=critical,CA:FALSE" \
  -addext "keyUsage=critical,digitalSignature,keyEncipherment" \
  -addext "extendedKeyUsage=serverAuth" \
  -keyout "$folder/server.key.new" -out "$folder/server.crt.new" \
  -passout pass:velocamber 2>/dev/null
chmod 644 "$folder/server.key.new" "$folder/server.crt.new"
mv -f "$folder/server.key.new" "$folder/server.key"
mv -f "$folder/server.crt.new" "$folder/server.crt"
echo "made $folder/server.crt (browsers reach https://127.0.0.1:14407 once they trust it)" >&2
