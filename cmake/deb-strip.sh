#!/bin/sh
# The package's strip: as Debian strips programs, without the compiler's
# banner section and the bare .note section.
exec strip --remove-section=.comment --remove-section=.note "$@"
