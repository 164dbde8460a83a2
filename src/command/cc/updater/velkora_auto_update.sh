#!/bin/bash
# Replaces the Velkora agent with the latest signed release for this device. Runs as a transient systemd unit of
# its own, so stopping the agent's service does not stop this script.

PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
# Bytes, not characters: the limits count bytes, and no text from outside is decoded.
LC_ALL=C
export LC_ALL

UPGRADE_CHECK_HOST='{{UPGRADE_CHECK_HOST}}'
RELEASE_SIGNING_KEY='{{RELEASE_SIGNING_KEY}}'
# Written in by the agent; seconds, and bytes for the release (a multiple of 1024).
CHECK_TIME_LIMIT={{CHECK_TIME_LIMIT}}
DOWNLOAD_TIME_LIMIT={{DOWNLOAD_TIME_LIMIT}}
LOCK_WAIT={{LOCK_WAIT}}
ACTIVE_CHECK_DELAY={{ACTIVE_CHECK_DELAY}}
MAX_DOWNLOAD={{MAX_DOWNLOAD}}
# The check answer and the signature; the log gets at most LOGGED_ANSWER bytes of the answer.
MAX_ANSWER=65536
LOGGED_ANSWER=4096
# Room beyond the release for its signature, agent.prev when it cannot be a hard link, and the file system.
FREE_SPACE_MARGIN=$((16 * 1024 * 1024))
STALE_DOWNLOAD_AGE=3600

AGENT_DIR=/opt/velkora/agent
AGENT_PATH="$AGENT_DIR/agent"
PREVIOUS_AGENT_PATH="$AGENT_DIR/agent.prev"
# flock needs only read access, so a lock file others can open would let any user hold up every update.
LOCK_DIR=/run/velkora-updater
LOCK_PATH="$LOCK_DIR/lock"
TEMPORARY_PREFIX="$AGENT_DIR/.velkora-update."

TMP_AGENT_PATH=''
TMP_SIGNATURE_PATH=''
TMP_KEY_PATH=''

log_message() {
    logger -t velkora-updater -p "$1" -- "[Velkora Updater] $2" || true
}
log_info() { log_message user.info "$1"; }
log_warn() { log_message user.warning "$1"; }
log_error() { log_message user.err "$1"; }

# shellcheck disable=SC2317 # run by the EXIT trap
remove_temporary_files() {
    local file
    for file in "$TMP_AGENT_PATH" "$TMP_SIGNATURE_PATH" "$TMP_KEY_PATH"; do
        if [ -n "$file" ]; then
            rm -f -- "$file"
        fi
    done
}
trap remove_temporary_files EXIT
trap 'exit 1' HUP INT TERM

# Text from outside on one log line: CR and LF written as \r and \n, so it cannot forge lines of its own.
one_line() {
    local text="$1"
    text="${text//$'\r'/\\r}"
    printf '%s' "${text//$'\n'/\\n}"
}

# An address for the log: its query and fragment may carry tokens.
without_query() {
    printf '%s' "${1%%[?#]*}"
}

# The lock descriptor is closed for the service commands, so an agent started by an init script cannot hold it.
run_service() {
    service velkora "$1" >/dev/null 2>&1 9>&-
}

# A service manager reports a start as soon as the process runs; only a later look shows one that died.
service_is_active() {
    if command -v systemctl >/dev/null 2>&1; then
        systemctl is-active --quiet velkora >/dev/null 2>&1 9>&-
    else
        run_service status
    fi
}

# A value for a curl config file, in double quotes.
curl_config_string() {
    local value="$1"
    value="${value//\\/\\\\}"
    value="${value//\"/\\\"}"
    value="${value//$'\r'/\\r}"
    printf '"%s"' "${value//$'\n'/\\n}"
}

# curl for an address ($1) within a time ($2), further options after them. -q first, so no .curlrc can weaken
# it; the address comes as a config on standard input, out of the process list, and [] and {} in it are not globs.
# https only, also on redirects; 30 s to connect, and 5 minutes without a byte end it early.
fetch() {
    local url="$1" time_limit="$2"
    shift 2
    curl -q --globoff -sS --proto "=https" --proto-redir "=https" --max-redirs 10 --connect-timeout 30 \
        --speed-limit 1 --speed-time 300 --max-time "$time_limit" "$@" -K - <<<"url = $(curl_config_string "$url")"
}

# Downloads address $2 into our file $1 within $3 seconds and at most $4 bytes, following redirects; curl's
# messages are left in download_output. --max-filesize refuses an announced length at once; the file size limit
# stops one that is not announced.
download_to() {
    download_output="$(ulimit -f "$(($4 / 1024))" && fetch "$2" "$3" "$CURL_FAIL_FLAG" -L --max-filesize "$4" \
        -o "$1" 2>&1)"
}

file_size() {
    stat -c %s -- "$1"
}

# A private file beside the agent, so that the final move is a rename within one file system. Its name carries
# this process's id, so that a later updater can tell it from the leftovers of one that is gone.
make_temporary_file() {
    mktemp -- "$TEMPORARY_PREFIX$$.XXXXXXXXXX"
}

# Partial downloads of updaters that ended without cleaning up (a power cut, a kill): an hour old, or made by a
# process that no longer runs.
remove_stale_downloads() {
    local file name pid now modified
    now="$(date +%s)"
    for file in "$TEMPORARY_PREFIX"*; do
        if [ ! -f "$file" ] || [ -L "$file" ] || ! modified="$(stat -c %Y -- "$file")"; then
            continue
        fi
        name="${file#"$TEMPORARY_PREFIX"}"
        pid="${name%%.*}"
        if [ "$((now - modified))" -lt "$STALE_DOWNLOAD_AGE" ] &&
            { [ "$pid" = "$name" ] || [[ ! "$pid" =~ ^[0-9]+$ ]] || kill -0 "$pid" 2>/dev/null; }; then
            continue
        fi
        if rm -f -- "$file"; then
            log_info "Removed stale partial download $file"
        fi
    done
}

# One pass over the answer, with its newlines read as the white space they are. Prints hasLatest, latestVersion
# and downloadUrl, one a line, then where the download address's query lies in the answer (first and after-last
# byte, from 1; 0 0 for none), so that the log can leave it out.
# hasLatest and latestVersion: the token after the key when the answer is cut at every ',', ':' and '}', without
# double quotes and white space. downloadUrl: the text after "downloadUrl": up to the next ',"' or, for the
# answer's last key, up to '}', without double quotes, backslashes and surrounding white space.
parse_answer() {
    printf '%s' "$1" | tr '\n' ' ' | awk '
        function trim(s,    n) {
            sub(/^[[:space:]]+/, "", s)
            n = length(s)
            while (n > 0 && substr(s, n, 1) ~ /[[:space:]]/) n--
            return substr(s, 1, n)
        }
        function token(s) {
            gsub(/[[:space:]"]/, "", s)
            return s
        }
        {
            count = split($0, field, /[,:}]/)
            for (i = 1; i <= count; i++) {
                key = trim(field[i])
                if (substr(key, 1, 1) == "{") key = trim(substr(key, 2))
                if (key == "\"hasLatest\"" && !has_seen) { has_seen = 1; has = token(field[i + 1]) }
                if (key == "\"latestVersion\"" && !latest_seen) { latest_seen = 1; latest = token(field[i + 1]) }
            }
            at = index($0, "\"downloadUrl\"")
            if (!at) next
            p = at + length("\"downloadUrl\"")
            while (substr($0, p, 1) ~ /[[:space:]]/) p++
            if (substr($0, p, 1) != ":") next
            p++
            rest = substr($0, p)
            end = index(rest, ",\"")
            if (!end) end = index(rest, "}")
            if (!end) end = length(rest) + 1
            value = substr(rest, 1, end - 1)
            url = value
            gsub(/["\\]/, "", url)
            url = trim(url)
            query = match(value, /[?#]/)
            if (query) {
                last = length(value)
                while (last > query && substr(value, last, 1) ~ /[[:space:]"\\]/) last--
                query_start = p + query - 1
                query_end = p + last
            }
        }
        END { printf "%s\n%s\n%s\n%d %d\n", has, latest, url, query_start, query_end }'
}

# The answer for the log: without the download address's query, cut, on one line.
answer_for_log() {
    local text="$1" query_start="$2" query_end="$3"
    if [ "$query_start" -gt 0 ]; then
        text="${text:0:query_start-1}${text:query_end-1}"
    fi
    one_line "${text:0:LOGGED_ANSWER}"
}

is_version() {
    [[ "$1" =~ ^[0-9]+(\.[0-9]+)*$ ]]
}

# Whether dotted number $1 is greater than $2, part by part; a missing part counts as 0.
version_greater() {
    local -a left right
    local i a b
    IFS=. read -r -a left <<<"$1"
    IFS=. read -r -a right <<<"$2"
    for ((i = 0; i < ${#right[@]}; i++)); do
        a="${left[i]:-0}"
        b="${right[i]:-0}"
        # Without leading zeros the longer number is the greater; numbers of any length compare.
        a="${a#"${a%%[!0]*}"}"
        b="${b#"${b%%[!0]*}"}"
        if [ "${#a}" -ne "${#b}" ]; then
            [ "${#a}" -gt "${#b}" ]
            return
        fi
        if [ "$a" != "$b" ]; then
            [[ "$a" > "$b" ]]
            return
        fi
    done
    # Equal so far: greater only when one of the further parts of $1 is not zero.
    [[ "${left[*]:${#right[@]}}" =~ [1-9] ]]
}

# The release check needs "pkeyutl -rawin", which came with OpenSSL 3, and Ed25519 keys.
openssl_can_verify() {
    case "$(openssl version 2>/dev/null)" in
        "OpenSSL "[3-9].* | "OpenSSL "[1-9][0-9]*) ;;
        *) return 1 ;;
    esac
    openssl pkey -pubin -in "$TMP_KEY_PATH" -noout >/dev/null 2>&1
}

# The release's detached signature lies beside it: ".sig" appended to the path, before any query or fragment.
signature_url_of() {
    local url="$1" location
    location="${url%%[?#]*}"
    printf '%s.sig%s' "$location" "${url#"$location"}"
}

log_info "Updater started. Agent path: $AGENT_PATH"

mkdir -m 0700 -- "$LOCK_DIR" 2>/dev/null
if [ ! -d "$LOCK_DIR" ] || [ -L "$LOCK_DIR" ] || ! chmod 0700 -- "$LOCK_DIR"; then
    log_error "Could not prepare the updater lock directory $LOCK_DIR"
    exit 1
fi
if ! exec 9>>"$LOCK_PATH" || ! chmod 0600 -- "$LOCK_PATH"; then
    log_error "Could not open the updater lock file $LOCK_PATH"
    exit 1
fi
if ! flock -n 9; then
    log_info "Another update is running; waiting for it to finish"
    if ! flock -w "$LOCK_WAIT" 9; then
        log_error "Another update is still running after $LOCK_WAIT seconds; giving up"
        exit 1
    fi
fi

ARCHITECTURE_DETECTED="$(dpkg --print-architecture 2>/dev/null)"
log_info "Detected package architecture: $ARCHITECTURE_DETECTED"

case "$ARCHITECTURE_DETECTED" in
    amd64) ARCHITECTURE_VAL=amd64 ;;
    aarch64 | arm64) ARCHITECTURE_VAL=arm64 ;;
    armhf) ARCHITECTURE_VAL=armv7 ;;
    *)
        log_error "Unsupported package architecture: $ARCHITECTURE_DETECTED"
        exit 1
        ;;
esac
log_info "Mapped package architecture '$ARCHITECTURE_DETECTED' to agent architecture '$ARCHITECTURE_VAL'"

if [ ! -f "$AGENT_PATH" ] || [ ! -x "$AGENT_PATH" ]; then
    log_error "Agent binary is missing or not executable at $AGENT_PATH"
    exit 1
fi

log_info "Reading current agent version"
AGENT_VERSION="$(timeout 60 "$AGENT_PATH" version 2>/dev/null 9>&-)"
if [ -z "$AGENT_VERSION" ]; then
    log_error "Could not determine current agent version"
    exit 1
fi
log_info "Current agent version: $AGENT_VERSION"

CHECK_URL="$UPGRADE_CHECK_HOST/api/agents/upgrade-agent/check?currentVersion=$AGENT_VERSION&architecture=$ARCHITECTURE_VAL"
log_info "Checking for update using $CHECK_URL"
# One byte more than allowed shows an answer that is too long; curl ends when the pipe closes.
response="$(
    fetch "$CHECK_URL" "$CHECK_TIME_LIMIT" 2>&1 | head -c "$((MAX_ANSWER + 1))"
    exit "${PIPESTATUS[0]}"
)"
curl_status=$?
if [ "${#response}" -gt "$MAX_ANSWER" ]; then
    log_error "Upgrade check response is larger than $MAX_ANSWER bytes"
    exit 1
fi
{
    IFS= read -r HAS_LATEST
    IFS= read -r LATEST_VERSION
    IFS= read -r DOWNLOAD_URL
    read -r query_start query_end
} < <(parse_answer "$response")
logged_response="$(answer_for_log "$response" "$query_start" "$query_end")"
if [ "$curl_status" -ne 0 ]; then
    log_error "Upgrade check request failed with exit code $curl_status: $logged_response"
    exit 1
fi
log_info "Upgrade check response: $logged_response"
log_info "Parsed upgrade check. hasLatest='$HAS_LATEST', latestVersion='$LATEST_VERSION', downloadUrl='$(one_line "$(without_query "$DOWNLOAD_URL")")'"

if [ "$HAS_LATEST" = "true" ]; then
    log_info "Agent is already on the latest version. No update required."
    exit 0
fi

if [ -z "$DOWNLOAD_URL" ]; then
    log_error "Upgrade is required, but Quorvane returned no download URL"
    exit 1
fi

# Neither an older release nor the installed one again, however well signed.
if [ -z "$LATEST_VERSION" ]; then
    log_error "Upgrade is required, but Quorvane returned no target version"
    exit 1
fi
if ! is_version "$LATEST_VERSION" || ! is_version "$AGENT_VERSION" ||
    ! version_greater "$LATEST_VERSION" "$AGENT_VERSION"; then
    log_error "Target version '$LATEST_VERSION' is not newer than current version '$AGENT_VERSION'; refusing to update"
    exit 1
fi

log_info "Update available. Current version '$AGENT_VERSION', target version '$LATEST_VERSION'"
remove_stale_downloads

# Checked before the download, which would be wasted without it.
if ! TMP_KEY_PATH="$(make_temporary_file)"; then
    TMP_KEY_PATH=''
    log_error "Could not create a temporary file in $AGENT_DIR"
    exit 1
fi
printf '%s\n' "$RELEASE_SIGNING_KEY" >"$TMP_KEY_PATH"
if ! openssl_can_verify; then
    log_error "openssl 3 with Ed25519 support is required to check a release"
    exit 1
fi

read -r free_blocks block_size < <(stat -f -c '%a %S' -- "$AGENT_DIR")
free_space=$((free_blocks * block_size))
needed_space=$((MAX_DOWNLOAD + FREE_SPACE_MARGIN))
if [ "$free_space" -lt "$needed_space" ]; then
    log_error "Not enough free space in $AGENT_DIR for the download: $free_space bytes free, $needed_space bytes needed"
    exit 1
fi

if ! TMP_AGENT_PATH="$(make_temporary_file)"; then
    TMP_AGENT_PATH=''
    log_error "Could not create a temporary file in $AGENT_DIR"
    exit 1
fi
log_info "Downloading replacement agent binary to temporary path $TMP_AGENT_PATH"
if curl -q --help all 2>/dev/null | grep -q -e '--fail-with-body'; then
    CURL_FAIL_FLAG=--fail-with-body
else
    CURL_FAIL_FLAG=--fail
fi
log_info "Using curl failure mode '$CURL_FAIL_FLAG' for binary download"

download_to "$TMP_AGENT_PATH" "$DOWNLOAD_URL" "$DOWNLOAD_TIME_LIMIT" "$MAX_DOWNLOAD"
download_status=$?
if [ "$download_status" -ne 0 ]; then
    if [ "$(file_size "$TMP_AGENT_PATH")" -ge "$MAX_DOWNLOAD" ]; then
        log_error "Agent binary download is larger than $MAX_DOWNLOAD bytes"
    else
        log_error "Agent binary download failed with exit code $download_status: $(one_line "$download_output")"
    fi
    exit 1
fi

if [ ! -s "$TMP_AGENT_PATH" ]; then
    log_error "Downloaded agent binary is missing or empty at $TMP_AGENT_PATH"
    exit 1
fi
downloaded_size="$(file_size "$TMP_AGENT_PATH")"
log_info "Downloaded replacement agent binary successfully. Size: $downloaded_size bytes"

# Nothing downloaded is made executable or run before its signature has been checked.
SIGNATURE_URL="$(signature_url_of "$DOWNLOAD_URL")"
log_info "Downloading release signature from $(one_line "$(without_query "$SIGNATURE_URL")")"
if ! TMP_SIGNATURE_PATH="$(make_temporary_file)"; then
    TMP_SIGNATURE_PATH=''
    log_error "Could not create a temporary file in $AGENT_DIR"
    exit 1
fi
download_to "$TMP_SIGNATURE_PATH" "$SIGNATURE_URL" "$CHECK_TIME_LIMIT" "$MAX_ANSWER"
signature_status=$?
if [ "$signature_status" -ne 0 ]; then
    log_error "Release signature download failed with exit code $signature_status: $(one_line "$download_output")"
    exit 1
fi
if [ ! -s "$TMP_SIGNATURE_PATH" ]; then
    log_error "Release signature is missing or empty at $(one_line "$(without_query "$SIGNATURE_URL")")"
    exit 1
fi
verify_output="$(openssl pkeyutl -verify -pubin -inkey "$TMP_KEY_PATH" -rawin -in "$TMP_AGENT_PATH" \
    -sigfile "$TMP_SIGNATURE_PATH" 2>&1)"
verify_status=$?
if [ "$verify_status" -ne 0 ]; then
    log_error "Downloaded agent binary is not an authentic release: signature check failed with exit code $verify_status: $(one_line "$verify_output")"
    exit 1
fi
log_info "Downloaded agent binary signature verified"

# 0755 rather than +x: the private temporary file starts as 0600, the installed agent is world-readable.
chmod 0755 -- "$TMP_AGENT_PATH"
chmod_status=$?
if [ "$chmod_status" -ne 0 ]; then
    log_error "Failed to make downloaded agent executable. chmod exit code: $chmod_status"
    exit 1
fi
log_info "Downloaded agent binary marked executable"

log_info "Validating downloaded agent binary version"
DOWNLOADED_VERSION="$(timeout 60 "$TMP_AGENT_PATH" version 2>/dev/null 9>&-)"
if [ -z "$DOWNLOADED_VERSION" ]; then
    log_error "Downloaded agent binary failed version check"
    exit 1
fi
log_info "Downloaded agent binary reports version: $DOWNLOADED_VERSION"

if [ "$DOWNLOADED_VERSION" != "$LATEST_VERSION" ]; then
    log_error "Downloaded agent binary version '$DOWNLOADED_VERSION' does not match expected '$LATEST_VERSION'"
    exit 1
fi

# The running executable stays beside the new one, so a release that does not start can be taken back.
if ! ln -f -T -- "$AGENT_PATH" "$PREVIOUS_AGENT_PATH" 2>/dev/null &&
    ! cp -f -p -T -- "$AGENT_PATH" "$PREVIOUS_AGENT_PATH"; then
    log_error "Could not keep the current agent binary as $PREVIOUS_AGENT_PATH"
    exit 1
fi
# A power cut after the move must find the whole new file.
sync -- "$TMP_AGENT_PATH" "$PREVIOUS_AGENT_PATH"

log_info "Stopping velkora service"
run_service stop
stop_status=$?
if [ "$stop_status" -ne 0 ]; then
    log_warn "Stopping velkora service returned exit code $stop_status; continuing with binary replacement"
else
    log_info "Velkora service stopped"
fi

log_info "Replacing agent binary at $AGENT_PATH"
mv -f -T -- "$TMP_AGENT_PATH" "$AGENT_PATH"
move_status=$?
if [ "$move_status" -ne 0 ]; then
    log_error "Failed to replace agent binary. mv exit code: $move_status"
    log_warn "Attempting to restart velkora service after replacement failure"
    run_service start
    exit 1
fi
TMP_AGENT_PATH=''
sync -- "$AGENT_DIR"
log_info "Agent binary replaced successfully"

log_info "Starting velkora service"
run_service start
start_status=$?
if [ "$start_status" -eq 0 ]; then
    log_info "Checking in $ACTIVE_CHECK_DELAY seconds that velkora service is still active"
    sleep "$ACTIVE_CHECK_DELAY"
    service_is_active
    active_status=$?
    if [ "$active_status" -ne 0 ]; then
        log_error "Velkora service is not active $ACTIVE_CHECK_DELAY seconds after its start"
        start_status="$active_status"
    fi
fi
if [ "$start_status" -ne 0 ]; then
    log_error "Failed to start velkora service. service exit code: $start_status"
    log_warn "Restoring previous agent binary from $PREVIOUS_AGENT_PATH"
    # Whatever the new release left running goes before the old one starts.
    run_service stop
    if ! mv -f -T -- "$PREVIOUS_AGENT_PATH" "$AGENT_PATH"; then
        log_error "Could not restore previous agent binary from $PREVIOUS_AGENT_PATH"
        exit 1
    fi
    sync -- "$AGENT_DIR"
    run_service start
    restart_status=$?
    if [ "$restart_status" -ne 0 ]; then
        log_error "Failed to start velkora service with the previous agent binary. service exit code: $restart_status"
    else
        log_info "Previous agent binary restored and velkora service started"
    fi
    exit 1
fi

log_info "Update completed successfully. Velkora service restarted."
exit 0
