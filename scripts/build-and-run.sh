#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs what is missing, builds the tool against the simulated camera
# library in the folder build, and lists the camera's inputs.
set -eu
cd "$(dirname "$0")/.." || exit 1
scripts/install-packages.sh
scripts/build.sh build
# Without KIV_SIM_DEVICE the simulated library keeps its device in a file of
# the user's own, made from its built-in default device on first use.
unset KIV_SIM_DEVICE
exec build/util/kiv-input-ctrl/kiv-input-ctrl --list
