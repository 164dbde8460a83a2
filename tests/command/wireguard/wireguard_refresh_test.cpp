/*
 * Runs whole Wireguard refreshes against the fake cloud and the scripted commands, and checks what
 * they did and in which order. A refresh reports the local routes, fetches the configuration,
 * takes the interface down, replaces the file, brings the interface up, enables forwarding and, if
 * the restart counts as successful, notifies the cloud. The tests break one step at a time to show
 * which failures end the refresh, which spoil its result and which are just logged. Others cover
 * the quiet window, refreshes that overlap, commands that hang and the log targets.
 */
#include "command/wireguard/wireguard_refresh.hpp"

#include "command/wireguard/refresh_fixture.hpp"

#include "core/errors.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <csignal>
#include <unistd.h>

namespace tarnoki::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The calls of a refresh that finds the interface. The route list feeds the local state report and
// "ip link show" decides whether to take the interface down. Privileged commands appear twice
// because the sudo script records itself and then runs the real argument, which records itself
// too.
const std::vector<std::string> kCallsWithInterface = {
    "ip --json route list",   "ip link show velkora0",   "sudo wg-quick down velkora0",
    "wg-quick down velkora0", "sudo wg-quick up velkora0", "wg-quick up velkora0",
    "sudo sysctl net.ipv4.ip_forward=1", "sysctl net.ipv4.ip_forward=1"};

// The log of a refresh in which every step succeeds. Tests derive other logs by inserting at index
// 3, right after "Bringing down interface", so a new line before that point shifts them.
const std::vector<std::string> kLogOfSuccess = {
    "INFO: Initiating request to get latest Wireguard config.",
    "INFO: Informed cloud of local system state.",
    "INFO: Bringing down interface velkora0",
    "INFO: Wireguard interface configuration file updated successfully",
    "INFO: Bringing up interface velkora0",
    "INFO: Ensuring packet forwarding is enabled",
    "INFO: Kernel packet forwarding enabled",
    "INFO: Wireguard interface restarted successfully",
    "INFO: Informed cloud that the latest relay configuration requests have been met."};

class WireguardRefreshTest : public WireguardRefreshFixture {};

// The full good case: calls, log, file content, file mode and the three requests with their
// complete headers.
TEST_F(WireguardRefreshTest, RefreshWithAnExistingInterface) {
    // The old file is made readable for all below, so the later check for 0600 shows that the
    // refresh sets the mode itself and does not inherit it.
    files.write("wireguard/velkora0.conf", "old configuration\n");
    ::chmod(wg.config_file.c_str(), 0644);
    // Longer than the fixture's 100 ms, so that the wait stands out from the time the rest of the
    // refresh takes.
    wg.settle_wait = 1s;

    const auto started = std::chrono::steady_clock::now();
    refresh();
    // Just a lower bound: the refresh has to include the settle wait, while an upper bound would
    // depend on the machine's load.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);

    EXPECT_EQ(calls(), kCallsWithInterface);
    EXPECT_THAT(log.records(), ElementsAreArray(kLogOfSuccess));
    EXPECT_EQ(TempDir::read(wg.config_file), kConfigText);
    EXPECT_EQ(mode_of(wg.config_file), 0600u);
    expect_no_secrets();

    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The fake cloud's port varies, so the expected Host header is put together here.
    const std::string host = "localhost:" + std::to_string(cloud.port());
    const Headers authenticated = {{"Host", host},
                                   {"Content-Type", "application/json"},
                                   {"Accept", "application/json"},
                                   {"Agent-Id", kAgentId},
                                   {"Agent-Secret", kAgentSecret}};
    // Requests with a body, even an empty one, carry a Content-Length after the common headers.
    // The lists are compared whole, so an additional or reordered header fails the test.
    auto with_length = [&](std::size_t length) {
        auto headers = authenticated;
        headers.emplace_back("Content-Length", std::to_string(length));
        return headers;
    };

    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, kLocalStatePath);
    EXPECT_EQ(requests[0].body, kLocalStateBody);
    EXPECT_EQ(requests[0].headers, with_length(std::string_view(kLocalStateBody).size()));

    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, kConfigPath);
    EXPECT_EQ(requests[1].body, "");
    // The GET has no body and must not announce a length.
    EXPECT_EQ(requests[1].headers, authenticated);

    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].target, kNotifyPath);
    EXPECT_EQ(requests[2].body, "");
    // The notification is a POST without content, and it states a length of 0.
    EXPECT_EQ(requests[2].headers, with_length(0));
}

// The interface does not exist, so "wg-quick down" is not called. That is no failure: the file is
// written, the interface is brought up and the cloud is notified.
TEST_F(WireguardRefreshTest, RefreshWithoutTheInterface) {
    ip_stand_in(false);
    refresh();

    EXPECT_THAT(calls(), ElementsAre("ip --json route list", "ip link show velkora0", "sudo wg-quick up velkora0",
                                     "wg-quick up velkora0", "sudo sysctl net.ipv4.ip_forward=1",
                                     "sysctl net.ipv4.ip_forward=1"));
    auto expected = kLogOfSuccess;
    // Index 3 is the place just after "Bringing down interface velkora0", which is logged before
    // the check for the interface.
    expected.insert(expected.begin() + 3, "INFO: Could not find interface velkora0 to bring down.");
    EXPECT_THAT(log.records(), ElementsAreArray(expected));
    EXPECT_EQ(TempDir::read(wg.config_file), kConfigText);
    EXPECT_EQ(mode_of(wg.config_file), 0600u);
    EXPECT_EQ(cloud.requests_to(kNotifyPath).size(), 1u);
}

// A symbolic link lies where the config file belongs. The new file has to take the link's place,
// because writing through it would overwrite the target with the private key and change its mode.
TEST_F(WireguardRefreshTest, PlantedLinkIsReplacedNotFollowed) {
    const auto target = files.write("elsewhere/shadow", "not yours\n");
    ::chmod(target.c_str(), 0644);
    std::filesystem::create_symlink(target, wg.config_file);

    refresh();

    // symlink_status looks at the entry itself, where status would follow a link and could not
    // tell the difference.
    EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(wg.config_file)));
    EXPECT_EQ(TempDir::read(wg.config_file), kConfigText);
    EXPECT_EQ(mode_of(wg.config_file), 0600u);
    // The link's target keeps its content and, below, its mode 0644.
    EXPECT_EQ(TempDir::read(target), "not yours\n");
    EXPECT_EQ(mode_of(target), 0644u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(files / "wireguard"),
                            std::filesystem::directory_iterator()), 1);
}

// A bad configuration must not destroy a working one. The interface still goes down and up, but
// the restart counts as failed and the cloud is not notified.
TEST_F(WireguardRefreshTest, ConfigurationThatIsNotBase64KeepsTheOldFile) {
    files.write("wireguard/velkora0.conf", "old configuration\n");
    ::chmod(wg.config_file.c_str(), 0644);
    // The text has 15 characters and two padding signs, 17 in all. Padded base64 comes in groups
    // of four, so a strict decoder refuses it.
    cloud.on("GET", kConfigPath, ScriptedResponse{.status = 200, .body = R"({"wireguardConfigFile":"W0ludGVyZmFjZV0=="})"});

    refresh();

    EXPECT_EQ(TempDir::read(wg.config_file), "old configuration\n");
    // The mode is unchanged as well, so the old file was not replaced or tightened on the way to
    // the failure.
    EXPECT_EQ(mode_of(wg.config_file), 0644u);
    EXPECT_EQ(calls(), kCallsWithInterface);  // taken down and brought up again on the old file
    EXPECT_THAT(log.records(),
                ElementsAre("INFO: Initiating request to get latest Wireguard config.",
                            "INFO: Informed cloud of local system state.", "INFO: Bringing down interface velkora0",
                            "ERROR: Could not update local Wireguard interface configuration file",
                            "INFO: Bringing up interface velkora0", "INFO: Ensuring packet forwarding is enabled",
                            "INFO: Kernel packet forwarding enabled",
                            "ERROR: Could not restart the local Wireguard interface"));
    EXPECT_THAT(cloud.requests_to(kNotifyPath), IsEmpty());
}

TEST_F(WireguardRefreshTest, FileThatCannotBeWrittenFailsTheRestart) {
    // The parent directory does not exist and the refresh is expected not to create it, so writing
    // the new file fails.
    wg.config_file = files / "missing-directory/velkora0.conf";
    refresh();
    // As with the undecodable answer, all commands still run: a failed write does not leave the
    // interface down.
    EXPECT_EQ(calls(), kCallsWithInterface);
    const auto records = log.records();
    // Index 3 is where a successful refresh logs that the file was updated.
    EXPECT_EQ(records.at(3), "ERROR: Could not update local Wireguard interface configuration file");
    EXPECT_EQ(records.back(), "ERROR: Could not restart the local Wireguard interface");
    EXPECT_THAT(cloud.requests_to(kNotifyPath), IsEmpty());
}

// One command that misbehaves, and everything that should follow from it: the calls, the whole
// log, and whether the local state and the final notification reached the cloud.
struct CommandFailure {
    const char* name;
    const char* command;
    const char* behaviour;  // nullptr: the command is missing
    std::vector<std::string> calls;
    std::vector<std::string> log;
    bool local_state_sent;
    bool notified;
};

class CommandFailureTest : public WireguardRefreshFixture, public ::testing::WithParamInterface<CommandFailure> {};

// Has to stand before kCommandFailures, which joins it into its strings. Objects like these are
// initialised in the order of their definition within a file.
const std::string kNotFound = "No such file or directory (os error 2)";

// A failed "down" or sysctl is logged and the restart still counts as successful; a failed "up"
// prevents the notification. Without sudo neither wg-quick nor sysctl is reached, so just the two
// ip calls are recorded. Without ip the routes cannot be read, so no local state is sent, and the
// interface counts as absent, so "down" is skipped while "up" still runs. The \377 byte in the
// output of "up" is logged as U+FFFD.
const CommandFailure kCommandFailures[] = {
    {"DownFailsButTheRestartGoesOn",
     "wg-quick",
     "[ \"$1\" = down ] && { printf \"wg-quick: \\`velkora0' is not a WireGuard interface\\n\" >&2; exit 1; }\nexit 0",
     kCallsWithInterface,
     {"INFO: Initiating request to get latest Wireguard config.", "INFO: Informed cloud of local system state.",
      "INFO: Bringing down interface velkora0",
      // Standard error is logged whole, in one record: its newline written as "\n".
      "ERROR: PLQ-E10012 - Could not bring down the Wireguard interface.. wg-quick: `velkora0' is not a WireGuard "
      "interface\\n",
      "INFO: Wireguard interface configuration file updated successfully", "INFO: Bringing up interface velkora0",
      "INFO: Ensuring packet forwarding is enabled", "INFO: Kernel packet forwarding enabled",
      "INFO: Wireguard interface restarted successfully",
      "INFO: Informed cloud that the latest relay configuration requests have been met."},
     true, true},
    {"UpFailsAndNothingIsNotified",
     "wg-quick", "[ \"$1\" = up ] && { printf 'bad \\377 byte' >&2; exit 1; }\nexit 0",
     kCallsWithInterface,
     {"INFO: Initiating request to get latest Wireguard config.", "INFO: Informed cloud of local system state.",
      "INFO: Bringing down interface velkora0", "INFO: Wireguard interface configuration file updated successfully",
      "INFO: Bringing up interface velkora0",
      "ERROR: PLQ-E10013 - Could not bring up the Wireguard interface.. bad \xEF\xBF\xBD byte",
      "INFO: Ensuring packet forwarding is enabled", "INFO: Kernel packet forwarding enabled",
      "ERROR: Could not restart the local Wireguard interface"},
     true, false},
    {"ForwardingFailureDoesNotMatter",
     "sysctl", "exit 255",
     kCallsWithInterface,
     {"INFO: Initiating request to get latest Wireguard config.", "INFO: Informed cloud of local system state.",
      "INFO: Bringing down interface velkora0", "INFO: Wireguard interface configuration file updated successfully",
      "INFO: Bringing up interface velkora0", "INFO: Ensuring packet forwarding is enabled",
      "ERROR: Could not enable kernel packet forwarding (second layer)",
      "INFO: Wireguard interface restarted successfully",
      "INFO: Informed cloud that the latest relay configuration requests have been met."},
     true, true},
    {"SudoCannotBeStarted",
     "sudo", nullptr,
     {"ip --json route list", "ip link show velkora0"},
     {"INFO: Initiating request to get latest Wireguard config.", "INFO: Informed cloud of local system state.",
      "INFO: Bringing down interface velkora0",
      "ERROR: PLQ-E10012 - Could not bring down the Wireguard interface.. " + kNotFound,
      "INFO: Wireguard interface configuration file updated successfully", "INFO: Bringing up interface velkora0",
      "ERROR: PLQ-E10013 - Could not bring up the Wireguard interface.. " + kNotFound,
      "INFO: Ensuring packet forwarding is enabled", "ERROR: Could not enable kernel packet forwarding (second layer)",
      "ERROR: Could not restart the local Wireguard interface"},
     true, false},
    {"IpCannotBeStarted",
     "ip", nullptr,
     {"sudo wg-quick up velkora0", "wg-quick up velkora0", "sudo sysctl net.ipv4.ip_forward=1",
      "sysctl net.ipv4.ip_forward=1"},
     {"INFO: Initiating request to get latest Wireguard config.",
      "ERROR: PLQ-E10011 - Cannot notify the server of the local system state.. Error: " + kNotFound,
      "INFO: Bringing down interface velkora0",
      "ERROR: PLQ-E10014 - Could not check if the interface in question existed.. Checked for interface velkora0",
      "INFO: Could not find interface velkora0 to bring down.",
      "INFO: Wireguard interface configuration file updated successfully", "INFO: Bringing up interface velkora0",
      "INFO: Ensuring packet forwarding is enabled", "INFO: Kernel packet forwarding enabled",
      "INFO: Wireguard interface restarted successfully",
      "INFO: Informed cloud that the latest relay configuration requests have been met."},
     false, true},
};

TEST_P(CommandFailureTest, IsLoggedAndJudged) {
    // Replaces the fixture's script of the same name, or removes it when the row has no behaviour.
    if (GetParam().behaviour) {
        command(GetParam().command, GetParam().behaviour);
    } else {
        remove_command(GetParam().command);
    }
    refresh();
    EXPECT_EQ(calls(), GetParam().calls);
    EXPECT_THAT(log.records(), ElementsAreArray(GetParam().log));
    EXPECT_EQ(cloud.requests_to(kLocalStatePath).size(), GetParam().local_state_sent ? 1u : 0u);
    // The configuration is fetched once in each row, even when the local state could not be
    // reported before it.
    EXPECT_EQ(cloud.requests_to(kConfigPath).size(), 1u);
    EXPECT_EQ(cloud.requests_to(kNotifyPath).size(), GetParam().notified ? 1u : 0u);
    expect_no_secrets();
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandFailureTest, ::testing::ValuesIn(kCommandFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The connection ends a few bytes into an announced 5000-byte body.
const std::vector<std::pair<std::string, std::string>> kCutShort = {{"Content-Length", "5000"},
                                                                    {"Connection", "close"}};

// Without a usable answer the refresh ends before it touches anything: no interface check, no
// "down", no file. Undecodable base64 inside a valid answer is treated differently, as the test
// above shows.
TEST_F(WireguardRefreshTest, ConfigurationRequestFailuresLeaveTheInterfaceAlone) {
    const std::string prefix =
        "ERROR: PLQ-E10015 - Could not make successful API request to get latest Wireguard config.. ";
    // Statuses other than 200 are told by number alone, so a refusal whose body breaks off reads
    // like a complete one. For a 200 the body matters, and a broken connection or bad JSON gives
    // an error text. Where that text comes partly from a library or names a changing address, just
    // the start of the line is compared.
    const struct {
        const char* name;
        ScriptedResponse answer;
        std::string line;  // the whole line, or its start when `starts` is set
        bool starts;
    } cases[] = {
        {"not found", {.status = 404}, prefix + "Status code of 404.", false},
        {"created", {.status = 201, .body = config_answer(kConfigText)}, prefix + "Status code of 201.", false},
        {"duplicate member",
         {.status = 200, .body = R"({"wireguardConfigFile":"QQ==","wireguardConfigFile":"Qg=="})"},
         prefix + "Error: error decoding response body: duplicate field `wireguardConfigFile`", false},
        {"missing member", {.status = 200, .body = R"({"config":"QQ=="})"},
         prefix + "Error: error decoding response body: ", true},
        {"cut short", {.status = 200, .body = R"({"wireguardConfigFile":"yAnz5TF+lXXJte14tji3zlMNq)"},
         prefix + "Error: error decoding response body: invalid JSON: ", true},
        {"no answer", {.action = ScriptedResponse::Action::Close}, prefix + "Error: ", true},
        {"refusal cut short", {.status = 404, .headers = kCutShort, .body = "gone"}, prefix + "Status code of 404.",
         false},
        {"answer cut short", {.status = 200, .headers = kCutShort, .body = R"({"wireguardConfigFile")"},
         prefix + "Error: error sending request for url (", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scripts append to this file, so it is removed to keep the calls of earlier cases out
        // of the check.
        std::filesystem::remove(files / "calls");
        // A capture of its own for each case, so that the records can be checked by index.
        LogCapture log_of_case;
        cloud.on("GET", kConfigPath, c.answer);
        // The fake cloud keeps the requests of all cases, so this case's requests start at this
        // index.
        const auto before = cloud.requests().size();

        refresh();

        const auto records = log_of_case.records();
        // Two lines from the steps before the failure and one for the failure itself; no line from
        // a later step may follow.
        ASSERT_EQ(records.size(), 3u) << ::testing::PrintToString(records);
        EXPECT_EQ(records[0], "INFO: Initiating request to get latest Wireguard config.");
        EXPECT_EQ(records[1], "INFO: Informed cloud of local system state.");
        if (c.starts) {
            EXPECT_THAT(records[2], StartsWith(c.line));
        } else {
            EXPECT_EQ(records[2], c.line);
        }
        // The cut-short body carried key material: the parser's quote of it stays out of the log.
        EXPECT_EQ(records[2].find("yAnz5TF"), std::string::npos) << records[2];
        // The route list belongs to the local state report. The absence of "ip link show" means
        // that the refresh ended before the interface was looked at.
        EXPECT_THAT(calls(), ElementsAre("ip --json route list"));
        EXPECT_FALSE(std::filesystem::exists(wg.config_file));
        const auto requests = cloud.requests();
        // A server that closes a kept-alive connection without an answer gets the request once more, on a new
        // connection.
        const bool retried = c.answer.action == ScriptedResponse::Action::Close;
        // The local state and the configuration request make two. When the connection is closed
        // without an answer, the repeated configuration request makes three.
        ASSERT_EQ(requests.size(), before + (retried ? 3 : 2));
        EXPECT_EQ(requests[before + 1].target, kConfigPath);
        if (retried) {
            EXPECT_EQ(requests[before + 2].target, kConfigPath);
            // A different connection number shows that the repeat did not reuse the closed
            // connection.
            EXPECT_NE(requests[before + 2].connection, requests[before + 1].connection);
        }
    }
}

// Reporting the local state is a courtesy to the cloud: whatever goes wrong there, the refresh
// runs to its end and sends the final notification.
TEST_F(WireguardRefreshTest, LocalStateFailuresDoNotStopTheRefresh) {
    const std::string prefix = "ERROR: PLQ-E10011 - Cannot notify the server of the local system state.";
    // The prefix ends in one period, so a status reads "state. Status code of 500." while an error
    // adds another and reads "state.. Error: ". In the "unreadable table" row the route has
    // nothing but dst, so the table is refused before any request is made. An empty table is a
    // valid one. That row must stay last, because the body check after the loop looks at the
    // latest request.
    const struct {
        const char* name;
        ScriptedResponse answer;
        std::string routes;
        std::string line;
        bool starts;
        bool sent;
    } cases[] = {
        {"server error", {.status = 500}, kRoutes, prefix + " Status code of 500.", false, true},
        {"no content", {.status = 204}, kRoutes, prefix + " Status code of 204.", false, true},
        {"no answer", {.action = ScriptedResponse::Action::Close}, kRoutes, prefix + ". Error: ", true, true},
        {"refusal cut short", {.status = 500, .headers = kCutShort, .body = "down"}, kRoutes,
         prefix + " Status code of 500.", false, true},
        {"unreadable table", {.status = 200}, "[{\"dst\":\"default\"}]", prefix + ". Error: ", true, false},
        {"empty table is still sent", {.status = 200}, "[]", "INFO: Informed cloud of local system state.", false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log_of_case;
        cloud.on("POST", kLocalStatePath, c.answer);
        ip_stand_in(true, c.routes);
        // Requests pile up over the cases, so both counts are compared as differences.
        const auto sent_before = cloud.requests_to(kLocalStatePath).size();
        const auto notified_before = cloud.requests_to(kNotifyPath).size();

        refresh();

        const auto records = log_of_case.records();
        ASSERT_EQ(records.size(), kLogOfSuccess.size());
        if (c.starts) {
            EXPECT_THAT(records[1], StartsWith(c.line));
            // Something must follow "Error: ", so that the line tells a reason and does not end at
            // the prefix.
            EXPECT_GT(records[1].size(), c.line.size());
        } else {
            EXPECT_EQ(records[1], c.line);
        }
        EXPECT_EQ(records.back(), kLogOfSuccess.back());
        // Adds at most one request, in the "no answer" case too. The configuration request above,
        // in contrast, is repeated after such a close.
        EXPECT_EQ(cloud.requests_to(kLocalStatePath).size(), sent_before + (c.sent ? 1 : 0));
        EXPECT_EQ(cloud.requests_to(kNotifyPath).size(), notified_before + 1);
    }
    EXPECT_EQ(cloud.requests_to(kLocalStatePath).back().body, R"({"localRouteTable":[]})");
    expect_no_secrets();
}

// The window is judged by the device's time zone and not by UTC. Inside it, a refresh does nothing
// at all, whether spawned directly or asked for by the cloud.
TEST_F(WireguardRefreshTest, QuietWindowInDeviceLocalTime) {
    // In a POSIX zone text the sign is reversed: -5:30 means 5 hours 30 minutes ahead of UTC. This
    // object overrides the fixture's UTC until the test ends.
    ScopedTimeZone zone("<+0530>-5:30");
    // 23:31:30 UTC is 05:01:30 in this zone.
    wg.clock = [] { return utc(2024, 3, 13, 23, 31, 30); };
    // The directly spawned refresh leaves no trace, not even a log line. The single line expected
    // below comes from the handler called next.
    refresh();
    run([this](boost::asio::any_io_executor ex) { parts::cc::handle_request_to_get_latest_wireguard_config(ex, wg); });
    EXPECT_THAT(log.records(), ElementsAre("INFO: Responding to request to get latest Wireguard config."));
    EXPECT_THAT(cloud.requests(), IsEmpty());
    EXPECT_THAT(calls(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(wg.config_file));

    // 05:03:00 local: a whole refresh.
    wg.clock = [] { return utc(2024, 3, 13, 23, 33, 0); };
    run([this](boost::asio::any_io_executor ex) { parts::cc::handle_request_to_get_latest_wireguard_config(ex, wg); });
    auto expected = kLogOfSuccess;
    // Two copies, because the capture spans the whole test: one from the call inside the window
    // and one from the call just made.
    expected.insert(expected.begin(), 2, "INFO: Responding to request to get latest Wireguard config.");
    EXPECT_THAT(log.records(), ElementsAreArray(expected));
    EXPECT_EQ(cloud.requests_to(kNotifyPath).size(), 1u);
}

// The window covers 05:00:00 up to and including 05:02:59 local time. With summer time, 03:01 UTC
// in July is 05:01 and inside, while 04:01 UTC is 06:01 and outside. In the zone three hours
// behind UTC, 08:02 UTC is 05:02 and inside. 17:01 checks that the hour is not read on a 12-hour
// clock.
TEST(QuietWindow, HourFiveMinutesZeroToTwo) {
    const struct {
        const char* zone;
        std::chrono::system_clock::time_point utc_time;
        bool quiet;
    } cases[] = {
        {"UTC0", utc(2024, 1, 1, 4, 59, 59), false},
        {"UTC0", utc(2024, 1, 1, 5, 0, 0), true},
        {"UTC0", utc(2024, 1, 1, 5, 1, 30), true},
        {"UTC0", utc(2024, 1, 1, 5, 2, 59), true},
        {"UTC0", utc(2024, 1, 1, 5, 3, 0), false},
        {"UTC0", utc(2024, 1, 1, 17, 1, 0), false},
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 1, 15, 4, 1, 0), true},   // winter: UTC+1
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 7, 15, 3, 1, 0), true},   // summer: UTC+2
        {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 7, 15, 4, 1, 0), false},  // 06:01 in summer
        {"<-03>3", utc(2024, 1, 1, 8, 2, 0), true},
        {"<-03>3", utc(2024, 1, 1, 5, 2, 0), false},
        // Past 2038: needs the 64-bit time of every build, the 32-bit device's included.
        {"UTC0", utc(2040, 6, 1, 5, 0, 0), true},
        {"UTC0", utc(2040, 6, 1, 6, 0, 0), false},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so the previous zone is back before the next case sets
        // its own.
        ScopedTimeZone zone(c.zone);
        const auto t = std::chrono::system_clock::to_time_t(c.utc_time);
        EXPECT_EQ(parts::cc::in_quiet_window(c.utc_time), c.quiet) << c.zone << " at " << t;
    }
}

// Both refreshes are started on the same loop before it runs. The second has to wait until the
// first has finished, notification included; otherwise one could take the interface down while the
// other brings it up.
TEST_F(WireguardRefreshTest, TwoRefreshesTakeTurns) {
    // A longer wait in the middle of the first refresh gives the second plenty of time to cut in
    // if nothing held it back.
    wg.settle_wait = 300ms;
    run([this](boost::asio::any_io_executor ex) {
        parts::cc::spawn_wireguard_refresh(ex, wg);
        parts::cc::handle_request_to_get_latest_wireguard_config(ex, wg);
    });

    // The complete sequence twice in a row: any interleaving of the two would change the order.
    auto twice = kCallsWithInterface;
    twice.insert(twice.end(), kCallsWithInterface.begin(), kCallsWithInterface.end());
    EXPECT_EQ(calls(), twice);
    EXPECT_EQ(request_paths(),
              (std::vector<std::string>{std::string("POST ") + kLocalStatePath, std::string("GET ") + kConfigPath,
                                        std::string("POST ") + kNotifyPath, std::string("POST ") + kLocalStatePath,
                                        std::string("GET ") + kConfigPath, std::string("POST ") + kNotifyPath}));
    // The handler's line stands first although its refresh was started second: it is logged at the
    // call, before either refresh gets to run.
    std::vector<std::string> expected{"INFO: Responding to request to get latest Wireguard config."};
    expected.insert(expected.end(), kLogOfSuccess.begin(), kLogOfSuccess.end());
    expected.insert(expected.end(), kLogOfSuccess.begin(), kLogOfSuccess.end());
    EXPECT_THAT(log.records(), ElementsAreArray(expected));
}

// A "wg-quick down" that hangs is killed with its child at its limit and fails; a "wg-quick up" whose PostUp hook
// leaves a background process holding the output still counts as done. The next refresh then runs as usual.
TEST_F(WireguardRefreshTest, AHungWgQuickIsKilledAtItsLimitAndTheNextRefreshRuns) {
    const auto pids = files / "pids";
    // Kills the background sleeps that the scripts leave behind, since the ones started by "up"
    // outlive their refresh. As a destructor it also runs when an assertion ends the test early.
    // If no pid was written, there is nothing to read and nothing is killed.
    struct Reaper {
        std::filesystem::path file;
        ~Reaper() {
            std::ifstream in(file);
            for (long pid; in >> pid;) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    } reaper{pids};
    // The path /bin/sleep is written out because PATH holds just the scripts. "down" waits for its
    // child and so hangs for 600 seconds, while "up" exits at once and leaves its child with the
    // inherited output. A refresh that waited for the end of that output would hang as well.
    command("wg-quick", "case \"$1\" in\n"
                        "down) /bin/sleep 600 & echo $! >> '" + pids.string() + "'; wait;;\n"
                        "up) /bin/sleep 600 & echo $! >> '" + pids.string() + "'; exit 0;;\n"
                        "esac");
    // Cuts the hang short, and it also appears in the expected message as "1 second".
    wg.command_limits.wg_quick = 1s;

    // The second refresh waits for its turn, so it runs at all only if the first gets past the
    // hung command.
    run([this](boost::asio::any_io_executor ex) {
        parts::cc::spawn_wireguard_refresh(ex, wg);
        parts::cc::spawn_wireguard_refresh(ex, wg);
    });

    auto twice = kCallsWithInterface;
    twice.insert(twice.end(), kCallsWithInterface.begin(), kCallsWithInterface.end());
    EXPECT_EQ(calls(), twice);
    // Both refreshes notify the cloud: the killed "down" is logged but does not spoil the restart,
    // and the "up" counts as successful.
    EXPECT_EQ(cloud.requests_to(kNotifyPath).size(), 2u);
    const std::string killed = parts::errors::code_text(parts::errors::ErrorCode::WireguardDownFailed) + " - " +
                               std::string(parts::errors::to_text(parts::errors::ErrorCode::WireguardDownFailed)) +
                               ". the command did not end within 1 second and was killed";
    auto with_down_killed = kLogOfSuccess;
    // The error takes its place right after "Bringing down interface velkora0", in both refreshes.
    with_down_killed.insert(with_down_killed.begin() + 3, "ERROR: " + killed);
    auto expected = with_down_killed;
    expected.insert(expected.end(), with_down_killed.begin(), with_down_killed.end());
    EXPECT_THAT(log.records(), ElementsAreArray(expected));
}

// Each step logs under the target of its own module.
TEST_F(WireguardRefreshTest, LogTargets) {
    const auto log_file = files / "filtered.log";
    // Opened without O_APPEND, so writes go to the descriptor's current offset. That matters when
    // the file is emptied for the second round.
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Drops the head of each line up to the first "] ", which leaves the level and the message to
    // compare.
    auto records = [&] {
        std::vector<std::string> out;
        std::istringstream in(TempDir::read(log_file));
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("] ") + 2));
        return out;
    };
    // Without the interface there is one more line, "Could not find interface", whose target the
    // first round checks as well.
    ip_stand_in(false);
    // Everything is on except the wireguard module and the HTTP client. Three lines vanish from
    // the expected log: the local state, the interface not found, and forwarding enabled. The
    // lines that remain are logged under other targets.
    log::setup({.global = log::Level::Trace,
                .targets = {{"tarnoki::parts::cc::wireguard", log::Level::Off},
                            {std::string(log::targets::http_client), log::Level::Off}},
                .fd = fd});
    refresh();
    EXPECT_THAT(records(),
                ElementsAre("INFO: Initiating request to get latest Wireguard config.",
                            "INFO: Bringing down interface velkora0",
                            "INFO: Wireguard interface configuration file updated successfully",
                            "INFO: Bringing up interface velkora0", "INFO: Ensuring packet forwarding is enabled",
                            "INFO: Wireguard interface restarted successfully",
                            "INFO: Informed cloud that the latest relay configuration requests have been met."));

    // Both steps are needed. Truncating does not move the offset, so the next write would land at
    // the old position and leave a gap of zero bytes before it.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    // Switching off "tarnoki::parts::cc" silences the modules below it too. The one line left must
    // therefore come from outside that tree.
    log::setup({.global = log::Level::Trace,
                .targets = {{"tarnoki::parts::cc", log::Level::Off},
                            {std::string(log::targets::http_client), log::Level::Off}},
                .fd = fd});
    refresh();
    EXPECT_THAT(records(),
                ElementsAre("INFO: Informed cloud that the latest relay configuration requests have been met."));
    // The log setup is global. It is pointed back at standard error before the descriptor is
    // closed, or later lines would go to a closed or reused descriptor.
    log::setup({.global = log::Level::Info, .targets = {}, .fd = 2});
    ::close(fd);
}

// Three endings give two lines. A null pointer means a normal end and logs nothing, a
// std::exception adds its text, and a thrown value of another type, here an int, is logged without
// one.
TEST_F(WireguardRefreshTest, EscapedFailureOfASpawnedRefreshIsLogged) {
    parts::cc::log_refresh_end(nullptr);
    parts::cc::log_refresh_end(std::make_exception_ptr(std::runtime_error("boom")));
    parts::cc::log_refresh_end(std::make_exception_ptr(42));
    EXPECT_THAT(log.records(), ElementsAre("ERROR: The Wireguard refresh ended with an unexpected failure: boom",
                                           "ERROR: The Wireguard refresh ended with an unexpected failure"));
}

}  // namespace
}  // namespace tarnoki::testing
