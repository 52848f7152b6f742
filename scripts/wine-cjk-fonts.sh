#!/usr/bin/env bash
# Makes the Chinese texts of the Windows programs readable under Wine: the
# user-interface fonts Wine draws windows, labels and boxes with have no
# Chinese glyphs, so each gets the WenQuanYi Zen Hei font (Debian's
# fonts-wqy-zenhei) linked behind it. Without this they show as boxes.
#   WINEPREFIX=/path/to/prefix scripts/wine-cjk-fonts.sh
set -euo pipefail

: "${WINEPREFIX:?set WINEPREFIX to the Wine prefix to change}"
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}"
WINE=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}

key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink'
link='wqy-zenhei.ttc,WenQuanYi Zen Hei'
for face in "Tahoma" "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif" "MS Sans Serif" \
            "Segoe UI" "Arial"; do
  "$WINE" reg add "$key" /v "$face" /t REG_MULTI_SZ /d "$link" /f >/dev/null
done
