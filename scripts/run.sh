#!/usr/bin/env bash
# Installs what kiln needs, builds it and runs the daemon on a data directory
# inside the checkout, serving HTTPS on loopback (with the self-signed
# certificate it makes in the data directory on its first start).
# Extra arguments go to `kiln serve` (for example --addr 127.0.0.1:9090).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target kiln

cat <<MSG
kiln: serving the web UI on https://127.0.0.1:8080/ and the API under /api (unless --addr says otherwise)
kiln: sign in as "admin"; its password is \$KILN_ADMIN_PASSWORD when that
      was set at the first start, otherwise the generated one in $here/data/initial-admin-password
kiln: the certificate is self-signed: trust $here/data/tls.crt (curl --cacert) or accept it in the browser
MSG
exec ./build/src/cli/kiln --data-dir "$here/data" serve --addr 127.0.0.1:8080 "$@"
