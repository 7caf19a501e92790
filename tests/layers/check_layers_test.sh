#!/usr/bin/env bash
# The layering check against planted faults: each case adds one line to a copy of the
# sources and expects scripts/check_layers to fail naming that file (or to pass, for
# what is allowed or only looks like an include).
#   check_layers_test.sh ROOT
set -uo pipefail
root=${1:?usage: check_layers_test.sh ROOT}
check=$root/scripts/check_layers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

base=$work/base
mkdir -p "$base"
for part in CMakeLists.txt text net catalogue download app cli tools tests/support; do
  if [[ -e $root/$part ]]; then
    mkdir -p "$base/$(dirname "$part")"
    cp -r "$root/$part" "$base/$part"
  fi
done

failures=0
if ! out=$("$check" "$base" 2>&1); then
  echo "FAIL: the unchanged copy does not pass:"
  echo "$out"
  exit 1
fi

# expect | file (created when missing) | line added at its end | part of the message
cases=$(
  cat <<'TABLE'
fail|text/encoding.cpp|#include "net/http_client.h"|text/encoding.cpp:
fail|net/http_client.cpp|#include "catalogue/album_list.h"|net/http_client.cpp:
fail|catalogue/album_list.cpp|#include "download/file_fetcher.h"|catalogue/album_list.cpp:
fail|download/file_fetcher.cpp|#include "app/globals.h"|download/file_fetcher.cpp:
fail|text/xml_tree.cpp|#include "../net/url_helpers.h"|(net/url_helpers.h)
fail|net/cookie_store.cpp|  #  include <download/album_download.h>|net/cookie_store.cpp:
fail|catalogue/route_lookup.h|#include <QString>|no Qt in catalogue/
fail|download/album_download.h|#include <QtCore/QObject>|no Qt in download/
fail|cli/planted.cpp|#include "app/main_window.h"|cli/planted.cpp:
fail|cli/planted.cpp|#include <QCoreApplication>|no Qt in cli/
fail|tools/album_service/album_service.cpp|#include "catalogue/album_list.h"|tools/album_service/album_service.cpp:
fail|tools/album_service/album_service.cpp|#include "download/file_fetcher.h"|tools/album_service/album_service.cpp:
fail|text/encoding.cpp|#include "app/../net/event_pump.h"|(net/event_pump.h)
fail|catalogue/CMakeLists.txt|target_link_libraries(qqalbum_catalogue PRIVATE qqalbum_download)|links qqalbum_download
fail|text/CMakeLists.txt|target_link_libraries(qqalbum_text PUBLIC Qt6::Core)|links Qt6::Core
fail|net/CMakeLists.txt|target_link_libraries(qqalbum_net\n  PRIVATE\n  qqalbum_catalogue)|links qqalbum_catalogue
pass|download/album_download.cpp|#include "net/url_helpers.h"|
pass|catalogue/album_list.cpp|#include "text/xml_tree.h"|
pass|text/encoding.cpp|#include <net/if.h>|
pass|net/url_helpers.cpp|// #include "catalogue/album_list.h"|
pass|app/planted.cpp|#include <QWidget>|
pass|app/planted.cpp|#include "download/album_download.h"|
pass|tools/album_service/album_service.cpp|#include "catalogue/service_hosts.h"|
pass|tests/support/planted.cpp|#include "app/main_window.h"|
TABLE
)

n=0
while IFS='|' read -r expect file line fragment; do
  [[ -n $expect ]] || continue
  n=$((n + 1))
  copy=$work/case$n
  cp -r "$base" "$copy"
  mkdir -p "$copy/$(dirname "$file")"
  printf '%b\n' "$line" >>"$copy/$file"
  out=$("$check" "$copy" 2>&1)
  rc=$?
  if [[ $expect == fail ]]; then
    if ((rc == 0)); then
      echo "FAIL: not caught: $file: $line"
      failures=$((failures + 1))
    elif [[ $out != *"$fragment"* ]]; then
      echo "FAIL: $file: $line: message lacks \"$fragment\": $out"
      failures=$((failures + 1))
    fi
  elif ((rc != 0)); then
    echo "FAIL: refused although allowed: $file: $line: $out"
    failures=$((failures + 1))
  fi
  rm -rf "$copy"
done <<<"$cases"

if ((failures > 0)); then
  exit 1
fi
echo "check_layers: every planted fault caught, every allowed include passed"
