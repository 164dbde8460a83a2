#!/bin/bash
# Replaces the Velkora agent with the latest signed release for this device. Runs as a transient systemd unit of
# its own, so stopping the agent's service does not stop this script.

PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

UPGRADE_CHECK_HOST='{{UPGRADE_CHECK_HOST}}'
RELEASE_SIGNING_KEY='{{RELEASE_SIGNING_KEY}}'

AGENT_DIR=/opt/velkora/agent
AGENT_PATH="$AGENT_DIR/agent"
PREVIOUS_AGENT_PATH="$AGENT_DIR/agent.prev"
LOCK_PATH=/run/velkora-updater.lock
# Each check or download gives up after 30 s without a connection or 5 minutes without a byte.
CURL_LIMITS=(--proto "=https" --proto-redir "=https" --max-redirs 10 --connect-timeout 30 --speed-limit 1
    --speed-time 300)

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

# The lock descriptor is closed for the service commands, so an agent started by an init script cannot hold it.
run_service() {
    service velkora "$1" >/dev/null 2>&1 9>&-
}

# Downloads into a file of ours, following https redirects only; curl's messages are left in download_output.
download_to() {
    download_output="$(curl "$CURL_FAIL_FLAG" -sSL "${CURL_LIMITS[@]}" -o "$1" -- "$2" 2>&1)"
}

# A private file beside the agent, so that the final move is a rename within one file system.
make_temporary_file() {
    mktemp -- "$AGENT_DIR/.velkora-update.XXXXXXXXXX"
}

# The token after "key" when the answer is cut at every ',', ':' and '}', without double quotes and white space.
# The answer is only ever read as data.
token_after_key() {
    local key="\"$1\"" text="$2" field found=0
    local -a fields
    IFS=',:}' read -r -d '' -a fields <<<"$text"
    for field in "${fields[@]}"; do
        if [ "$found" = 1 ]; then
            field="${field//\"/}"
            printf '%s' "${field//[[:space:]]/}"
            return
        fi
        field="${field#"${field%%[![:space:]]*}"}"
        field="${field#\{}"
        field="${field#"${field%%[![:space:]]*}"}"
        field="${field%"${field##*[![:space:]]}"}"
        if [ "$field" = "$key" ]; then
            found=1
        fi
    done
}

# The text after "downloadUrl": up to the next ',"' or, for the answer's last key, up to '}'; without double quotes,
# backslashes and surrounding white space.
download_url_of() {
    local text="$1" value
    case "$text" in
        *'"downloadUrl"'*) ;;
        *) return ;;
    esac
    value="${text#*\"downloadUrl\"}"
    value="${value#"${value%%[![:space:]]*}"}"
    case "$value" in
        :*) value="${value#:}" ;;
        *) return ;;
    esac
    case "$value" in
        *',"'*) value="${value%%,\"*}" ;;
        *) value="${value%%\}*}" ;;
    esac
    value="${value//\"/}"
    value="${value//\\/}"
    value="${value#"${value%%[![:space:]]*}"}"
    value="${value%"${value##*[![:space:]]}"}"
    printf '%s' "$value"
}

# The release's detached signature lies beside it: ".sig" appended to the path, before any query or fragment.
signature_url_of() {
    local url="$1" location
    location="${url%%[?#]*}"
    printf '%s.sig%s' "$location" "${url#"$location"}"
}

log_info "Updater started. Agent path: $AGENT_PATH"

if ! exec 9>"$LOCK_PATH"; then
    log_error "Could not open the updater lock file $LOCK_PATH"
    exit 1
fi
if ! flock -n 9; then
    log_info "Another update is running; waiting for it to finish"
    if ! flock 9; then
        log_error "Could not lock $LOCK_PATH"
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
response="$(curl -sS "${CURL_LIMITS[@]}" -- "$CHECK_URL" 2>&1)"
curl_status=$?
if [ "$curl_status" -ne 0 ]; then
    log_error "Upgrade check request failed with exit code $curl_status: $response"
    exit 1
fi
log_info "Upgrade check response: $response"

HAS_LATEST="$(token_after_key hasLatest "$response")"
LATEST_VERSION="$(token_after_key latestVersion "$response")"
DOWNLOAD_URL="$(download_url_of "$response")"
log_info "Parsed upgrade check. hasLatest='$HAS_LATEST', latestVersion='$LATEST_VERSION', downloadUrl='$DOWNLOAD_URL'"

if [ "$HAS_LATEST" = "true" ]; then
    log_info "Agent is already on the latest version. No update required."
    exit 0
fi

if [ -z "$DOWNLOAD_URL" ]; then
    log_error "Upgrade is required, but Quorvane returned no download URL"
    exit 1
fi

log_info "Update available. Current version '$AGENT_VERSION', target version '$LATEST_VERSION'"
if ! TMP_AGENT_PATH="$(make_temporary_file)"; then
    TMP_AGENT_PATH=''
    log_error "Could not create a temporary file in $AGENT_DIR"
    exit 1
fi
log_info "Downloading replacement agent binary to temporary path $TMP_AGENT_PATH"
if curl --help all 2>/dev/null | grep -q -e '--fail-with-body'; then
    CURL_FAIL_FLAG=--fail-with-body
else
    CURL_FAIL_FLAG=--fail
fi
log_info "Using curl failure mode '$CURL_FAIL_FLAG' for binary download"

download_to "$TMP_AGENT_PATH" "$DOWNLOAD_URL"
download_status=$?
if [ "$download_status" -ne 0 ]; then
    log_error "Agent binary download failed with exit code $download_status: $download_output"
    exit 1
fi

if [ ! -s "$TMP_AGENT_PATH" ]; then
    log_error "Downloaded agent binary is missing or empty at $TMP_AGENT_PATH"
    exit 1
fi
downloaded_size="$(stat -c %s -- "$TMP_AGENT_PATH")"
log_info "Downloaded replacement agent binary successfully. Size: $downloaded_size bytes"

# Nothing downloaded is made executable or run before its signature has been checked.
if ! command -v openssl >/dev/null 2>&1; then
    log_error "Cannot verify the downloaded agent binary: openssl is not installed"
    exit 1
fi
SIGNATURE_URL="$(signature_url_of "$DOWNLOAD_URL")"
log_info "Downloading release signature from $SIGNATURE_URL"
if ! TMP_SIGNATURE_PATH="$(make_temporary_file)" || ! TMP_KEY_PATH="$(make_temporary_file)"; then
    log_error "Could not create a temporary file in $AGENT_DIR"
    exit 1
fi
download_to "$TMP_SIGNATURE_PATH" "$SIGNATURE_URL"
signature_status=$?
if [ "$signature_status" -ne 0 ]; then
    log_error "Release signature download failed with exit code $signature_status: $download_output"
    exit 1
fi
if [ ! -s "$TMP_SIGNATURE_PATH" ]; then
    log_error "Release signature is missing or empty at $SIGNATURE_URL"
    exit 1
fi
printf '%s\n' "$RELEASE_SIGNING_KEY" >"$TMP_KEY_PATH"
verify_output="$(openssl pkeyutl -verify -pubin -inkey "$TMP_KEY_PATH" -rawin -in "$TMP_AGENT_PATH" \
    -sigfile "$TMP_SIGNATURE_PATH" 2>&1)"
verify_status=$?
if [ "$verify_status" -ne 0 ]; then
    log_error "Downloaded agent binary is not an authentic release: signature check failed with exit code $verify_status: $verify_output"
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

if [ -n "$LATEST_VERSION" ] && [ "$DOWNLOADED_VERSION" != "$LATEST_VERSION" ]; then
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
if [ "$start_status" -ne 0 ]; then
    log_error "Failed to start velkora service. service exit code: $start_status"
    log_warn "Restoring previous agent binary from $PREVIOUS_AGENT_PATH"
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
