#!/usr/bin/env bash
# The fair peer of cli_bench: the discovery qqalbum-cli makes, done with curl and
# standard tools, then the photos with one `curl --parallel`:
#   1. the route lookup, one curl:             /GetRoute?UIN=<qq> -> <p>ALBUM-LIST HOST</p>
#                                                                   <s>PHOTO-LIST HOST</s>
#   2. the album list and the photo lists:
#      - albums named:  the album list (for the privacy check and names, as qqalbum-cli
#        fetches it) and the named albums' photo lists side by side, one `curl --parallel`;
#      - every album:   the album list, one curl (the album IDs come from it), then
#        every photo list, one `curl --parallel`;
#   3. the photo URLs taken out of the photo lists' <url> elements with sed;
#   4. the photos, one `curl --parallel`, into OUT/<qq>/<album ID>/<n>.jpg.
#
# Usage: fair_peer.sh [-n CONNECTIONS] ROUTE_HOST[:PORT] QQ OUT [ALBUM_ID...]
#   -n  curl's --parallel-max for the lists and the photos (default: curl's own, 50)
# Exits non-zero when a step fails or finds nothing.
set -euo pipefail

connections=()
if [[ ${1:-} == -n ]]; then
  connections=(--parallel-max "$2")
  shift 2
fi
(($# >= 3)) || { echo "usage: $0 [-n CONNECTIONS] ROUTE_HOST QQ OUT [ALBUM_ID...]" >&2; exit 2; }
route_host=$1 qq=$2 out=$3
shift 3
albums=("$@")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
curl_flags=(-sS --no-progress-meter --fail)

# 1. The route: the album-list server in <p>, the photo-list server in <s>.
route=$(curl "${curl_flags[@]}" "http://$route_host/GetRoute?UIN=$qq")
album_server=$(sed -n 's|.*<p>\([^<]*\)</p>.*|\1|p' <<<"$route" | head -n 1)
photo_server=$(sed -n 's|.*<s>\([^<]*\)</s>.*|\1|p' <<<"$route" | head -n 1)
[[ -n $album_server && -n $photo_server ]] || { echo "fair_peer: no servers in the route reply" >&2; exit 1; }

# 2. The lists. A photo list is saved as $scratch/list.<index>, its album ID in ids[index].
list_config() {
  local i
  for i in "${!albums[@]}"; do
    printf 'url = "http://%s/http_staload.cgi?%s/%s"\noutput = "%s/list.%d"\n' \
      "$photo_server" "$qq" "${albums[$i]}" "$scratch" "$i"
  done
}
album_list_url="http://$album_server/$qq/16"
if ((${#albums[@]} > 0)); then
  { printf 'url = "%s"\noutput = "%s/albums.xml"\n' "$album_list_url" "$scratch"; list_config; } >"$scratch/lists.cfg"
  curl "${curl_flags[@]}" --parallel "${connections[@]}" -K "$scratch/lists.cfg"
  grep -q '<album>' "$scratch/albums.xml" || { echo "fair_peer: the album list is empty" >&2; exit 1; }
else
  curl "${curl_flags[@]}" -o "$scratch/albums.xml" "$album_list_url"
  # An album's ID is the <id> element inside its <album> element.
  mapfile -t albums < <(sed -n '/<album>/,/<\/album>/s|.*<id>\([^<]*\)</id>.*|\1|p' "$scratch/albums.xml")
  ((${#albums[@]} > 0)) || { echo "fair_peer: no albums in the album list" >&2; exit 1; }
  list_config >"$scratch/lists.cfg"
  curl "${curl_flags[@]}" --parallel "${connections[@]}" -K "$scratch/lists.cfg"
fi

# 3. The photo URLs: each <url> element of a <pic>, with XML's &amp; undone.
: >"$scratch/photos.cfg"
for i in "${!albums[@]}"; do
  sed -n 's|.*<url>\([^<]*\)</url>.*|\1|p' "$scratch/list.$i" | sed 's/&amp;/\&/g' |
    awk -v dir="$out/$qq/${albums[$i]}" '{ printf "url = \"%s\"\noutput = \"%s/%d.jpg\"\n", $0, dir, NR }' \
      >>"$scratch/photos.cfg"
done
[[ -s $scratch/photos.cfg ]] || { echo "fair_peer: no photos in the photo lists" >&2; exit 1; }

# 4. The photos.
curl "${curl_flags[@]}" --create-dirs --parallel "${connections[@]}" -K "$scratch/photos.cfg"
