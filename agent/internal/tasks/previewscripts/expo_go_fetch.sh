# shellcheck shell=sh
# fetch_go: the version and download address of the Expo Go client for
# $QLPLATFORM ("ios" or "android") and SDK $SDK, from Expo's versions list,
# as VER and URL; the script ends with status 3 when there is none.
fetch_go() {
  QLJ=$(curl -fsSL 'https://api.expo.dev/v2/versions/latest')
  QLVU=$(printf '%s' "$QLJ" | node -e 'let t="";process.stdin.on("data",c=>t+=c).on("end",()=>{let v;try{v=JSON.parse(t)}catch(e){v={}}const s=((v&&v.data&&v.data.sdkVersions)||{})[process.argv[1]+".0.0"]||{};const ver=s[process.argv[2]+"ClientVersion"],url=s[process.argv[2]+"ClientUrl"];if(typeof ver==="string"&&ver&&typeof url==="string"&&url)process.stdout.write(ver+" "+url)})' "$SDK" "$QLPLATFORM")
  VER=${QLVU%% *}
  URL=${QLVU#* }
  if [ -z "$VER" ] || [ "$VER" = "$QLVU" ] || [ -z "$URL" ]; then echo "No Expo Go build for SDK $SDK" >&2; exit 3; fi
  # The version names a cache file: nothing but a plain version text.
  case $VER in *[!A-Za-z0-9._-]*|.*) echo "No Expo Go build for SDK $SDK" >&2; exit 3 ;; esac
}
