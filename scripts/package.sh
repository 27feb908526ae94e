#!/usr/bin/env bash
# Builds the Debian package of the tree into build/package/ and checks it
# with lintian:
#   scripts/package.sh        ->  build/package/sealdesk_<version>_<arch>.deb
# The build folder build/deb is kept, so a second run rebuilds only what
# changed. Exits non-zero when the build fails or lintian reports an error.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh"

# The package's version is the project's.
project_version=$(sed -n 's/^project(SealDesk VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
package_version=$(dpkg-parsechangelog -S Version)
if [ "$project_version" != "$package_version" ]; then
  echo "package.sh: debian/changelog has $package_version, CMakeLists.txt $project_version" >&2
  exit 1
fi

rm -rf build/package
mkdir -p build/package
dpkg-checkbuilddeps
# What dpkg-buildpackage -b does, without writing .changes and .buildinfo
# files into the folder above the checkout.
export DEB_BUILD_OPTIONS="parallel=2 ${DEB_BUILD_OPTIONS:-}"
debian/rules build
debian/rules binary
rm -rf debian/sealdesk debian/.debhelper debian/files debian/*.substvars debian/debhelper-build-stamp

deb=$(ls build/package/sealdesk_*.deb)
echo "=== lintian $deb" >&2
lintian --fail-on error --display-info "$deb" | tee build/package/lintian.txt
echo "$deb"
